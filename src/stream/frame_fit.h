// Where a frame lands inside the video label, and how points over the label
// map back to fractions of the phone's screen.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace velquora {

// Offset x, offset y, width, height of the shown picture inside the video
// label; all zero while nothing is shown.
struct DisplayBox {
  int offset_x = 0, offset_y = 0, img_w = 0, img_h = 0;
  bool operator==(const DisplayBox&) const = default;
};

struct ScreenRatio {
  double rx = 0.0, ry = 0.0;
  bool operator==(const ScreenRatio&) const = default;
};

namespace stream {

// Labels this small or smaller in either direction show nothing.
inline constexpr int kMinLabelSide = 10;

// The box of a frame_w x frame_h frame scaled, proportions kept, to meet two
// opposite sides of a label_w x label_h label and centred in it (an odd
// remainder goes right or below). None when the frame is not to be shown.
std::optional<DisplayBox> fit_frame(int frame_w, int frame_h, int label_w, int label_h) noexcept;

// Fractions of the picture's width and height at label point (x, y); none
// when the box is empty or the point lies outside it (all four edges are
// inside).
std::optional<ScreenRatio> ratio_in_box(const DisplayBox& box, int x, int y) noexcept;

// Like ratio_in_box for the nearest point of the picture; none only for an
// empty box.
std::optional<ScreenRatio> ratio_clamped(const DisplayBox& box, int x, int y) noexcept;

class LanczosResampler;
struct RgbImage;

// A frame ready for the video label: RGB pixels, rows packed (3 bytes per
// pixel), and where they go inside the label.
struct DisplayFrame {
  std::vector<std::uint8_t> rgb;
  int width = 0;
  int height = 0;
  DisplayBox box;
};

// Resamples a decoded frame to the size fit_frame gives for the label. None
// when fit_frame drops it (an empty frame included).
std::optional<DisplayFrame> prepare_display_frame(const RgbImage& frame, int label_w, int label_h,
                                                  LanczosResampler& resampler);

}  // namespace stream
}  // namespace velquora
