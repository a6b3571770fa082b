// Generated screen-stream material for tests, the simulated phone and the
// benchmarks: a moving test pattern at phone resolutions, its JPEG frames,
// the multipart body the phone sends, and damaged variants.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include <opencv2/core.hpp>

namespace velquora::test_frames {

using Bytes = std::vector<std::uint8_t>;

struct Resolution {
  int width;
  int height;
};
inline constexpr Resolution kPhoneFullHd{1080, 2400};
inline constexpr Resolution kPhoneHd{720, 1600};

inline constexpr int kDefaultQuality = 80;
inline constexpr int kCounterBits = 16;

// Frame `index` of the pattern (8-bit BGR): a diagonal colour gradient that
// drifts, a bar that moves across, the index as a row of black and white
// blocks near the top, and fields of 1-pixel stripes and text-like dashes
// that alias visibly when shrunk carelessly.
cv::Mat render_pattern(Resolution size, int index);

// The counter blocks read back from a decoded frame of any scale; none when
// they do not look like counter blocks.
std::optional<int> read_counter(const cv::Mat& bgr);

Bytes encode_jpeg(const cv::Mat& bgr, int quality = kDefaultQuality);

// Pre-renders `count` consecutive frames from `first_index` on.
std::vector<Bytes> make_jpeg_frames(Resolution size, int count, int first_index = 0,
                                    int quality = kDefaultQuality);

// The multipart boundary the simulated phone announces in
// "multipart/x-mixed-replace; boundary=frame".
inline constexpr std::string_view kBoundary = "frame";

// Appends "--<boundary>\r\nContent-Type: image/jpeg\r\nContent-Length: N\r\n\r\n"
// followed by the JPEG and "\r\n".
void append_part(Bytes& out, std::span<const std::uint8_t> jpeg,
                 std::string_view boundary = kBoundary);
Bytes multipart_body(const std::vector<Bytes>& jpegs, std::string_view boundary = kBoundary);

// The same frame with every byte between its start and end markers replaced,
// so that it still cuts as one image but does not decode.
Bytes damage_frame(std::span<const std::uint8_t> jpeg);

// An end-of-image marker with a little noise around it, for a stream to carry
// ahead of its first image.
Bytes stray_end_marker();

}  // namespace velquora::test_frames
