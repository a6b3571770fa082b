// The status channel: any thread reports, the main thread shows.
#include "shell/remote_mirror_viewer.h"
#include "shell/status_rules.h"

namespace velquora {

// Shortens the text on the calling thread, then hands it to the main thread through post; a failed
// post or any exception drops this status without a trace, since the function may not throw.
void RemoteMirrorViewer::set_status(const std::string& text) noexcept {
  try {
    std::string value = status_display_text(text);
    // The lambda owns its own copy of the cut text and captures this, so it runs later on the main
    // thread, which is the only thread that touches status_var and the window.
    post([this, value = std::move(value)] { apply_status(value); });
  } catch (...) {
  }
}

void RemoteMirrorViewer::apply_status(const std::string& value) noexcept {
  try {
    status_var.set(value);
    adjust_controller_height_for_status();
  } catch (...) {
  }
}

void RemoteMirrorViewer::adjust_controller_height_for_status() noexcept {
  try {
    // Returns when the label has not been built yet or is already destroyed, so early or late
    // statuses change only the variable.
    if (label_status.empty() || !app_.exists(label_status)) return;
    // Lets the toolkit lay out the new text first, so the reqheight read below matches it and not
    // the previous text.
    app_.call({"update", "idletasks"});
    ControllerHeightInputs in{};
    in.controller_h = controller_h;
    in.controller_y = controller_y;
    in.screen_h = app_.call_int({"winfo", "screenheight", root});
    in.required = app_.call_int({"winfo", "reqheight", label_status});
    // Passing 0 while the one-line height is unknown makes controller_target_height use the
    // current height as the baseline, so the window stays at its launch height.
    in.base_reqheight = status_base_reqheight.value_or(0);
    const int target_height = controller_target_height(in);
    // Skips the geometry call when the height is unchanged; this only works because
    // controller_current_h starts at the launch height.
    if (target_height == controller_current_h) return;
    controller_current_h = target_height;
    // Only the height changes: width and position are the stored launch values, so a window the
    // user moved jumps back.
    app_.call({"wm", "geometry", root,
               std::to_string(controller_w) + "x" + std::to_string(target_height) + "+" + std::to_string(controller_x) +
                   "+" + std::to_string(controller_y)});
  } catch (...) {
  }
}

}  // namespace velquora
