/*
 * Tests JpegCutter, which takes a byte stream in chunks of any size and hands out each image
 * running from an FF D8 start marker to the first FF D9 after it, dropping the bytes between
 * images. A parameterised table covers the edge cases, and random bodies are checked against
 * reference_cut, a plain whole-buffer statement of the same rule. Further tests cover independence
 * from chunk size, how few bytes are held outside an image, the size limit with its overflow
 * counters, and reset. Each test uses a fresh cutter, mostly through feed_all, which collects the
 * frames handed to the callback.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "stream/jpeg_cutter.h"

namespace velquora::stream {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Each int keeps only its low 8 bits, so the tables can mix byte values such as 0xFF with
// characters.
Bytes bytes(std::initializer_list<int> values) {
  Bytes out;
  for (int v : values) out.push_back(static_cast<std::uint8_t>(v));
  return out;
}

// The characters become bytes with no terminating zero.
Bytes text(const std::string& s) {
  return Bytes(s.begin(), s.end());
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Every frame is copied out of the span into owned bytes inside the callback. The result therefore
// holds all frames from all chunks, in order.
std::vector<Bytes> feed_all(JpegCutter& cutter, const std::vector<Bytes>& chunks) {
  std::vector<Bytes> frames;
  for (const auto& c : chunks)
    cutter.feed(c, [&](std::span<const std::uint8_t> f) { frames.emplace_back(f.begin(), f.end()); });
  return frames;
}

// Splits the body into consecutive chunks of chunk bytes; the last chunk is shorter when the size
// does not divide evenly. An empty body gives no chunks.
std::vector<Bytes> split(const Bytes& body, std::size_t chunk) {
  std::vector<Bytes> out;
  for (std::size_t i = 0; i < body.size(); i += chunk)
    out.emplace_back(body.begin() + static_cast<long>(i),
                     body.begin() + static_cast<long>(std::min(body.size(), i + chunk)));
  return out;
}

// The reader's rule written as plainly as possible: after each chunk, find
// the first FF D8 and the first FF D9 after it in the whole buffer, cut, and
// repeat. The bytes ahead of the start marker are not part of the image.
std::vector<Bytes> reference_cut(const std::vector<Bytes>& chunks) {
  std::vector<Bytes> frames;
  Bytes buffer;
  for (const auto& c : chunks) {
    buffer.insert(buffer.end(), c.begin(), c.end());
    // Cuts as many images as the buffer holds after this chunk before taking the next chunk.
    for (;;) {
      std::size_t start = std::string::npos, end = std::string::npos;
      for (std::size_t i = 0; i + 1 < buffer.size(); ++i)
        if (buffer[i] == 0xFF && buffer[i + 1] == 0xD8) {
          start = i;
          break;
        }
      if (start == std::string::npos) break;
      // Searching from start + 1 means the start marker's own bytes can never be read as an end
      // marker, so FF D8 FF D9 ends at start + 2.
      for (std::size_t i = start + 1; i + 1 < buffer.size(); ++i)
        if (buffer[i] == 0xFF && buffer[i + 1] == 0xD9) {
          end = i;
          break;
        }
      if (end == std::string::npos) break;
      frames.emplace_back(buffer.begin() + static_cast<long>(start), buffer.begin() + static_cast<long>(end + 2));
      // Only the bytes after the end marker survive; any junk ahead of the start marker is erased
      // along with the image.
      buffer.erase(buffer.begin(), buffer.begin() + static_cast<long>(end + 2));
    }
  }
  return frames;
}

const Bytes kSoi = bytes({0xFF, 0xD8});
const Bytes kEoi = bytes({0xFF, 0xD9});
// FF 00 and FF C4 inside the image are not end markers, so the cutter must look past them.
const Bytes kImageA = cat({kSoi, text("image-a"), bytes({0xFF, 0x00, 0xFF, 0xC4}), kEoi});
const Bytes kImageB = cat({kSoi, text("bbb"), kEoi});
const Bytes kHeaders = text("--frame\r\nContent-Type: image/jpeg\r\nContent-Length: 13\r\n\r\n");

struct CutCase {
  const char* name;
  std::vector<Bytes> chunks;
  std::vector<Bytes> expected;
};

// Lets gtest print a failing case by its name rather than by its bytes.
void PrintTo(const CutCase& c, std::ostream* os) {
  *os << c.name;
}

class CutCases : public ::testing::TestWithParam<CutCase> {};

TEST_P(CutCases, CutsTheImages) {
  JpegCutter cutter;
  EXPECT_EQ(feed_all(cutter, GetParam().chunks), GetParam().expected);
}

// The last argument turns each case name into a test name, so every name must stay usable as an
// identifier. The cases cover these rules: an FF D9 before any FF D8 is ignored, and a chunk that
// supplies only the final D9 both completes one image and begins the next. Markers split across
// chunks still match, and in FF FF D9 the second FF pairs with D9.
INSTANTIATE_TEST_SUITE_P(
    Edges, CutCases,
    ::testing::Values(
        CutCase{"HeadersBeforeTheImageAreDropped", {cat({kHeaders, kImageA, text("\r\n")})}, {kImageA}},
        CutCase{"StrayEndMarkerAheadOfTheFirstImage",
                {cat({text("x"), kEoi, text("y"), kImageA, kImageB})},
                {kImageA, kImageB}},
        CutCase{"TwoSmallImagesInOneChunk", {cat({kImageA, kHeaders, kImageB})}, {kImageA, kImageB}},
        CutCase{"ChunkCompletingOneImageStartsTheNext",
                {Bytes(kImageA.begin(), kImageA.end() - 1),
                 cat({bytes({0xD9}), kHeaders, Bytes(kImageB.begin(), kImageB.begin() + 4)}),
                 Bytes(kImageB.begin() + 4, kImageB.end())},
                {kImageA, kImageB}},
        CutCase{"StartMarkerSplitAcrossChunks",
                {cat({text("junk"), bytes({0xFF})}), bytes({0xD8, 'q', 0xFF, 0xD9})},
                {bytes({0xFF, 0xD8, 'q', 0xFF, 0xD9})}},
        CutCase{"EndMarkerSplitAcrossChunks",
                {bytes({0xFF, 0xD8, 'q', 0xFF}), bytes({0xD9, 'z'})},
                {bytes({0xFF, 0xD8, 'q', 0xFF, 0xD9})}},
        CutCase{"FillByteBeforeTheEndMarker",
                {bytes({0xFF, 0xD8, 0xFF, 0xFF, 0xD9})},
                {bytes({0xFF, 0xD8, 0xFF, 0xFF, 0xD9})}},
        CutCase{"EndMarkerRightAfterTheStart", {bytes({0xFF, 0xD8, 0xFF, 0xD9})}, {bytes({0xFF, 0xD8, 0xFF, 0xD9})}},
        // only FF D9 ends an image, not a D9 after the start marker
        CutCase{"LoneD9DoesNotEndTheImage",
                {bytes({0xFF, 0xD8, 0xD9, 0x00}), kEoi},
                {bytes({0xFF, 0xD8, 0xD9, 0x00, 0xFF, 0xD9})}},
        CutCase{"SecondStartInsideAnImageBelongsToIt",
                {cat({kSoi, kSoi, text("t"), kEoi})},
                {cat({kSoi, kSoi, text("t"), kEoi})}},
        CutCase{"NoEndMarkerYetHoldsTheImageBack", {cat({kHeaders, kSoi, text("partial")})}, {}},
        CutCase{"EmptyChunksAreHarmless", {Bytes{}, kImageB, Bytes{}}, {kImageB}}),
    [](const ::testing::TestParamInfo<CutCase>& c) { return std::string(c.param.name); });

// Random bodies, cut in chunks of many sizes, must give exactly what the
// plain whole-buffer rule gives: bodies rich in FF, D8 and D9, and bodies
// where markers are rare, so that they fall anywhere in a long stretch of
// other bytes and at either end of it.
TEST(JpegCutter, MatchesThePlainRuleOnRandomBodies) {
  // A fixed seed makes every round reproducible from the round number in the failure message.
  std::mt19937 rng(20240611);
  // FF appears twice so that it is drawn twice as often, which makes FF D8 and FF D9 pairs
  // frequent in the dense bodies.
  const std::uint8_t alphabet[] = {0xFF, 0xFF, 0xD8, 0xD9, 0x00, 'a', 0x0D, 0x0A};
  for (int round = 0; round < 400; ++round) {
    const bool sparse = round % 2 == 1;
    // Body length runs from 0 to 3000, so empty bodies are tried too.
    Bytes body(static_cast<std::size_t>(std::uniform_int_distribution<int>(0, 3000)(rng)));
    for (auto& b : body) {
      // Sparse bodies draw one byte in 40 from the first four alphabet entries (FF, FF, D8, D9)
      // and a letter otherwise.
      if (!sparse)
        b = alphabet[rng() % sizeof alphabet];
      else
        b = rng() % 40 == 0 ? alphabet[rng() % 4] : static_cast<std::uint8_t>('a' + rng() % 26);
    }
    std::vector<Bytes> chunks;
    for (std::size_t i = 0; i < body.size();) {
      // Every third round uses chunks of 1 to 4 bytes so that markers are split often. The other
      // rounds use chunks of up to 700 bytes, with the last chunk clipped to what remains.
      const std::size_t n = std::min<std::size_t>(body.size() - i, 1 + rng() % (round % 3 == 0 ? 4 : 700));
      chunks.emplace_back(body.begin() + static_cast<long>(i), body.begin() + static_cast<long>(i + n));
      i += n;
    }
    JpegCutter cutter;
    ASSERT_EQ(feed_all(cutter, chunks), reference_cut(chunks)) << "round " << round;
  }
}

TEST(JpegCutter, EveryChunkSizeGivesTheSameImages) {
  // A stray end marker sits in the preamble, followed by three images, each behind a multipart
  // header. The same three images must come out for every chunk size.
  const Bytes body = cat(
      {text("preamble"), kEoi, kHeaders, kImageA, text("\r\n"), kHeaders, kImageB, text("\r\n"), kHeaders, kImageA});
  for (std::size_t chunk = 1; chunk <= body.size(); ++chunk) {
    JpegCutter cutter;
    EXPECT_EQ(feed_all(cutter, split(body, chunk)), (std::vector<Bytes>{kImageA, kImageB, kImageA}))
        << "chunk " << chunk;
  }
}

TEST(JpegCutter, KeepsOnlyTheBytesAfterTheEndMarker) {
  JpegCutter cutter;
  // After image B, the headers and "xy" are scanned with no start marker among them.
  const auto frames = feed_all(cutter, {cat({kImageB, kHeaders, text("xy")})});
  ASSERT_EQ(frames.size(), 1u);
  // Scanned bytes ahead of any start marker cannot belong to an image.
  EXPECT_LE(cutter.buffered(), 1u);
  EXPECT_FALSE(cutter.in_frame());
  // Five bytes of image A are the start marker plus three letters. No frame comes out yet, the
  // cutter is inside an image, and all five bytes are held.
  cutter.feed(Bytes(kImageA.begin(), kImageA.begin() + 5));
  EXPECT_FALSE(cutter.next_frame());
  EXPECT_TRUE(cutter.in_frame());
  EXPECT_EQ(cutter.buffered(), 5u);
}

TEST(JpegCutter, BytesWithoutAStartMarkerDoNotAccumulate) {
  JpegCutter cutter;
  Bytes junk(4096);
  // The pattern FF D9 D9 repeats, so the bytes are full of end markers but contain no FF D8
  // anywhere.
  for (std::size_t i = 0; i < junk.size(); ++i) junk[i] = (i % 3 == 0) ? 0xFF : 0xD9;
  junk.back() = 0xFF;  // may begin a start marker in the next chunk
  for (int i = 0; i < 1000; ++i) {
    cutter.feed(junk);
    ASSERT_FALSE(cutter.next_frame());
    // Across a thousand 4096-byte feeds, at most one byte stays held: a trailing FF.
    ASSERT_LE(cutter.buffered(), 1u);
  }
  // The D8 that opens this chunk joins the held FF to form a start marker.
  EXPECT_EQ(feed_all(cutter, {cat({bytes({0xD8}), text("z"), kEoi})}),
            (std::vector<Bytes>{bytes({0xFF, 0xD8, 'z', 0xFF, 0xD9})}));
}

TEST(JpegCutter, AnImageBeyondTheLimitIsDroppedAndTheNextOneCuts) {
  constexpr std::size_t kLimit = 1000;
  // The constructor argument sets the largest image the cutter will hold.
  JpegCutter cutter(kLimit);
  // An image that never ends: at the limit it is given up...
  Bytes endless = cat({kHeaders, kSoi});
  endless.resize(endless.size() + 3000, 'e');
  std::vector<Bytes> frames;
  for (const auto& c : split(endless, 100)) {
    cutter.feed(c, [&](auto f) { frames.emplace_back(f.begin(), f.end()); });
    // In this test the held bytes never exceed the limit by more than one 100-byte chunk.
    ASSERT_LE(cutter.buffered(), kLimit + 100);
  }
  EXPECT_TRUE(frames.empty());
  // The endless image counts once, however many chunks arrive after the limit.
  EXPECT_EQ(cutter.overflow_count(), 1u);
  EXPECT_FALSE(cutter.in_frame());
  // ...and bytes until the next start marker are skipped, its end marker
  // included: it belonged to the image that was dropped.
  const auto after = feed_all(cutter, {cat({text("eee"), kEoi, kHeaders, kImageB})});
  EXPECT_EQ(after, (std::vector<Bytes>{kImageB}));
}

// The limit applies to an image's bytes from its start marker on, not to the header ahead of it.
TEST(JpegCutter, TheLimitCountsFromTheStartMarker) {
  constexpr std::size_t kLimit = 64;
  const Bytes header = text("header bytes do not count towards the limit at all");
  for (const std::size_t held : {kLimit, kLimit + 1}) {
    // An image in progress of `held` bytes, its end marker still to come.
    Bytes head = cat({header, kSoi});
    // held counts the 2-byte start marker plus held - 2 filler bytes. The end marker is fed as a
    // separate chunk, so the image is held whole before it ends.
    head.resize(head.size() + held - 2, 'p');
    JpegCutter cutter(kLimit);
    const auto frames = feed_all(cutter, {head, kEoi});
    // At exactly kLimit held bytes the image still cuts, as a 66-byte frame including its end
    // marker. One byte more drops the image, and overflow_bytes reports the 65 bytes given up.
    if (held <= kLimit) {
      ASSERT_EQ(frames.size(), 1u);
      EXPECT_EQ(frames[0].size(), held + 2);
      EXPECT_EQ(cutter.overflow_count(), 0u);
    } else {
      EXPECT_TRUE(frames.empty());
      EXPECT_EQ(cutter.overflow_count(), 1u);
      EXPECT_EQ(cutter.overflow_bytes(), held);
    }
  }
}

TEST(JpegCutter, AStartMarkerSplitAtTheLimitSurvives) {
  // This feeds a 40-byte image, over the 16-byte limit, whose last byte is FF. The image is
  // dropped, but the FF is kept so that the D8 in the next feed still forms a start marker.
  JpegCutter cutter(16);
  Bytes big = kSoi;
  big.resize(40, 'b');
  big.back() = 0xFF;
  EXPECT_TRUE(feed_all(cutter, {big}).empty());
  EXPECT_EQ(cutter.overflow_count(), 1u);
  EXPECT_EQ(feed_all(cutter, {bytes({0xD8, 'k', 0xFF, 0xD9})}),
            (std::vector<Bytes>{bytes({0xFF, 0xD8, 'k', 0xFF, 0xD9})}));
}

TEST(JpegCutter, ResetForgetsTheImageInProgress) {
  JpegCutter cutter;
  cutter.feed(cat({kSoi, text("half")}));
  EXPECT_FALSE(cutter.next_frame());
  // After reset the held bytes are gone, so "rest" plus FF D9 ends nothing and only image B comes
  // out.
  cutter.reset();
  EXPECT_EQ(cutter.buffered(), 0u);
  EXPECT_EQ(feed_all(cutter, {cat({text("rest"), kEoi, kImageB})}), (std::vector<Bytes>{kImageB}));
}

}  // namespace
}  // namespace velquora::stream
