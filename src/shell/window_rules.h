// Pure rules of the controller and mirror windows.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace velquora {

// The font family of the windows' texts: "Segoe UI" where it is installed,
// otherwise the first installed stand-in. The stand-ins were measured to keep
// the controller's content (laid out for Segoe UI) inside its launch and
// minimum sizes. With neither, "Segoe UI" is asked for and the toolkit
// substitutes.
std::string ui_font_family(const std::vector<std::string>& installed);

// X11 applies fullscreen asynchronously: until the window manager answers,
// the window's attribute still reads the old state. The value asked for last
// stands in for the attribute until the attribute shows it or the grace time
// has passed; from then on the attribute alone decides, so fullscreen left
// from outside (the window manager, another program) is seen, and so is a
// request that nobody answers.
class FullscreenStandIn {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kGrace{500};

  void requested(bool on, Clock::time_point now);
  // The state to believe, given the attribute as read now. Also called when
  // the window reports a change, so that a confirmed request ends at once.
  bool resolve(bool attribute, Clock::time_point now);
  void clear() { asked_.reset(); }
  bool standing_in() const { return asked_.has_value(); }

 private:
  std::optional<bool> asked_;
  Clock::time_point until_{};
};

}  // namespace velquora
