// The JPEG cutter against any byte stream cut into chunks of any size.
//
// Input: byte 0 picks the chunk size, byte 1 the size limit of the second
// cutter; the rest is the body. A cutter without a practical limit must cut
// exactly the frames that a plain search over the whole body finds; one with
// a small limit must still hand out only whole frames of the body, in order,
// and hold no more than its limit between chunks.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "stream/jpeg_cutter.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using velquora::stream::JpegCutter;

void check(bool ok) {
  if (!ok) std::abort();
}

std::size_t find_pair(const Bytes& data, std::size_t from, std::uint8_t second) {
  for (std::size_t i = from; i + 1 < data.size(); ++i) {
    if (data[i] == 0xFF && data[i + 1] == second) return i;
  }
  return data.size();
}

// Each frame: the first FF D8, through the first FF D9 that begins after it.
std::vector<Bytes> frames_by_search(const Bytes& data) {
  std::vector<Bytes> out;
  std::size_t pos = 0;
  for (;;) {
    const std::size_t start = find_pair(data, pos, 0xD8);
    if (start == data.size()) break;
    const std::size_t end = find_pair(data, start + 2, 0xD9);
    if (end == data.size()) break;
    out.emplace_back(data.begin() + static_cast<std::ptrdiff_t>(start),
                     data.begin() + static_cast<std::ptrdiff_t>(end + 2));
    pos = end + 2;
  }
  return out;
}

bool whole_frame(std::span<const std::uint8_t> f) {
  if (f.size() < 4 || f[0] != 0xFF || f[1] != 0xD8 || f[f.size() - 2] != 0xFF || f[f.size() - 1] != 0xD9) {
    return false;
  }
  // The end marker is the first one after the start marker.
  for (std::size_t i = 2; i + 2 < f.size(); ++i) {
    if (f[i] == 0xFF && f[i + 1] == 0xD9) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t chunk = std::size_t{data[0]} + 1;
  const std::size_t limit = std::size_t{data[1]} * 4;
  const Bytes body(data + 2, data + size);

  // A limit above the whole body never applies.
  JpegCutter unlimited(body.size() + 1);
  JpegCutter limited(limit);
  const std::size_t held_at_most = limit < 4 ? 4 : limit;
  std::vector<Bytes> cut;
  std::size_t limited_from = 0;
  for (std::size_t at = 0; at < body.size(); at += chunk) {
    const std::span<const std::uint8_t> piece(body.data() + at, std::min(chunk, body.size() - at));
    unlimited.feed(piece, [&](std::span<const std::uint8_t> f) { cut.emplace_back(f.begin(), f.end()); });
    limited.feed(piece, [&](std::span<const std::uint8_t> f) {
      check(whole_frame(f));
      // Only the chunk just fed can take a frame past the limit.
      check(f.size() <= held_at_most + piece.size());
      // The body's own bytes, in the body's order.
      const auto found =
          std::search(body.begin() + static_cast<std::ptrdiff_t>(limited_from), body.end(), f.begin(), f.end());
      check(found != body.end());
      limited_from = static_cast<std::size_t>(found - body.begin()) + f.size();
    });
    check(limited.buffered() <= held_at_most);
    check(unlimited.overflow_count() == 0);
  }
  check(cut == frames_by_search(body));
  return 0;
}
