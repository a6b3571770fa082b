// Generated screen-stream material for tests, the simulated phone and the
// benchmarks: a moving test pattern at phone resolutions, its JPEG frames,
// the multipart body the phone sends, and damaged variants.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "imaging/rgb_image.h"

namespace velquora::test_frames {

using Bytes = std::vector<std::uint8_t>;
using imaging::RgbImage;

struct Resolution {
  int width;
  int height;
};
inline constexpr Resolution kPhoneFullHd{1080, 2400};
inline constexpr Resolution kPhoneHd{720, 1600};

inline constexpr int kDefaultQuality = 80;
inline constexpr int kCounterBits = 16;

// Frame `index` of the pattern: a diagonal colour gradient that drifts, a
// bar that moves across, the index as a row of black and white blocks near
// the top, and fields of 1-pixel stripes and text-like dashes that alias
// visibly when shrunk carelessly.
RgbImage render_pattern(Resolution size, int index);

// The counter blocks read back from a decoded frame of any scale (packed RGB
// rows); none when they do not look like counter blocks.
std::optional<int> read_counter(std::span<const std::uint8_t> rgb, int width, int height);
std::optional<int> read_counter(const RgbImage& image);

// Chroma sampling of an encoded frame.
enum class Sampling { s420, s444 };

// A baseline JPEG with the accurate DCT.
Bytes encode_jpeg(const RgbImage& image, int quality = kDefaultQuality, Sampling sampling = Sampling::s420);

// Pre-renders `count` consecutive frames from `first_index` on.
std::vector<Bytes> make_jpeg_frames(Resolution size, int count, int first_index = 0, int quality = kDefaultQuality);

// The multipart boundary the simulated phone announces in
// "multipart/x-mixed-replace; boundary=frame".
inline constexpr std::string_view kBoundary = "frame";

// Appends "--<boundary>\r\nContent-Type: image/jpeg\r\nContent-Length: N\r\n\r\n"
// followed by the JPEG and "\r\n".
void append_part(Bytes& out, std::span<const std::uint8_t> jpeg, std::string_view boundary = kBoundary);
Bytes multipart_body(const std::vector<Bytes>& jpegs, std::string_view boundary = kBoundary);

// The same frame with every byte between its start and end markers replaced,
// so that it still cuts as one image but does not decode.
Bytes damage_frame(std::span<const std::uint8_t> jpeg);

// An end-of-image marker with a little noise around it, for a stream to carry
// ahead of its first image.
Bytes stray_end_marker();

// Frames a hostile or broken phone might send; each cuts as one image.

// A JPEG whose frame header claims width x height; its data stay as they
// were, so a small image becomes a few hundred bytes that claim a huge one.
Bytes with_claimed_size(std::span<const std::uint8_t> jpeg, int width, int height);

// Starts like a JPEG (FF D8) and ends like one, with `magic` at `offset`
// between: what format sniffers take for another format ("DICM" at 128 for
// DICOM, "DTED" at 140 for elevation data).
Bytes foreign_format_frame(std::string_view magic, std::size_t offset);

// The first `keep` bytes of a JPEG, then its end marker.
Bytes truncated_frame(std::span<const std::uint8_t> jpeg, std::size_t keep);

// Where a JPEG's frame header (SOF0 to SOF15) begins, or none.
std::optional<std::size_t> frame_header_at(std::span<const std::uint8_t> jpeg);

}  // namespace velquora::test_frames
