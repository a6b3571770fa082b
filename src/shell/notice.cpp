// The auto-dismiss notice: one non-blocking popup centred over the controller.
#include <algorithm>
#include <cmath>

#include "shell/remote_mirror_viewer.h"
#include "shell/window_rules.h"

namespace velquora {

// Only one notice shows at a time: the previous one is destroyed first. The popup is centred over
// the controller and closes on a click, Escape, the window manager's close, or the timer.
void RemoteMirrorViewer::show_auto_dismiss_notice(const std::string& title, const std::string& message,
                                                  double duration_ms) {
  tk::App& a = app_;
  try {
    if (auto_notice_popup && a.exists(*auto_notice_popup)) a.call({"destroy", *auto_notice_popup});
  } catch (...) {
  }
  try {
    // Each notice gets a new path. For example, the second is ".notice2", so the timer of
    // ".notice1" finds its own popup gone and leaves the new one alone.
    const std::string popup = ".notice" + std::to_string(++notice_serial_);
    a.call({"toplevel", popup});
    auto_notice_popup = popup;
    a.call({"wm", "title", popup, title});
    a.call({popup, "configure", "-background", "white"});
    a.call({"wm", "resizable", popup, 0, 0});
    a.call({"wm", "transient", popup, root});
    a.try_call({"wm", "attributes", popup, "-topmost", 1});

    const std::string family = ui_font_family(a.font_families());
    const std::string body = popup + ".body";
    a.call({"frame", body, "-background", "white", "-padx", 18, "-pady", 16});
    a.call({"pack", body, "-fill", "both", "-expand", 1});
    a.call({"label", body + ".title", "-text", title, "-font", tk::Obj::list({family, 12, "bold"}), "-background",
            "white", "-foreground", "#b3261e", "-anchor", "w"});
    a.call({"pack", body + ".title", "-fill", "x", "-pady", tk::Obj::list({0, 8})});
    a.call({"label", body + ".message", "-text", message, "-font", tk::Obj::list({family, 10}), "-background", "white",
            "-foreground", "#18312f", "-justify", "left", "-anchor", "w", "-wraplength", 350});
    a.call({"pack", body + ".message", "-fill", "x"});

    a.protocol(popup, "WM_DELETE_WINDOW", [this, popup] { close_notice(popup); });
    a.bind(popup, "<Escape>", [this, popup](const tk::Event&) {
      close_notice(popup);
      return tk::Flow::go_on;
    });
    a.bind(popup, "<Button-1>", [this, popup](const tk::Event&) {
      close_notice(popup);
      return tk::Flow::go_on;
    });

    a.call({"update", "idletasks"});
    const int popup_width = a.call_int({"winfo", "reqwidth", popup});
    const int popup_height = a.call_int({"winfo", "reqheight", popup});
    // Centres on the controller, clamped at its left or top edge. For example, a root width of 380
    // and a popup width of 300 give an offset of 40. A popup wider than the root gets an offset of
    // 0.
    const int popup_x =
        a.call_int({"winfo", "rootx", root}) + std::max(0, (a.call_int({"winfo", "width", root}) - popup_width) / 2);
    const int popup_y =
        a.call_int({"winfo", "rooty", root}) + std::max(0, (a.call_int({"winfo", "height", root}) - popup_height) / 2);
    a.call({"wm", "geometry", popup, "+" + std::to_string(popup_x) + "+" + std::to_string(popup_y)});
    a.call({"raise", popup});

    // Truncated, then raised to at least 1000 ms and capped at 2e9 to fit an int. For example,
    // 3500.7 becomes 3500, while 200, a negative value or NaN gives 1000.
    const double truncated = std::trunc(duration_ms);
    const int delay = truncated >= 1000 ? static_cast<int>(std::min(truncated, 2.0e9)) : 1000;
    a.after(delay, [this, popup] { close_notice(popup); });
  } catch (...) {
    auto_notice_popup.reset();
  }
}

// Destroys the popup only if it still exists. auto_notice_popup is cleared only when it still
// names this popup, so a late close of an older notice keeps the current one tracked.
void RemoteMirrorViewer::close_notice(const std::string& popup) {
  try {
    if (app_.exists(popup)) app_.call({"destroy", popup});
  } catch (...) {
  }
  app_.forget_handlers(popup);
  if (auto_notice_popup == popup) auto_notice_popup.reset();
}

}  // namespace velquora
