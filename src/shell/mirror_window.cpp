// The mirror window, its fullscreen mode and the window pair.
#include <cstdio>

#include "shell/remote_mirror_viewer.h"
#include "shell/window_rules.h"

namespace velquora {

namespace {

// Formats a Tk geometry string WxH+X+Y. For example, (520, 900, 440, 40) gives "520x900+440+40".
std::string geometry_text(int w, int h, int x, int y) {
  return std::to_string(w) + "x" + std::to_string(h) + "+" + std::to_string(x) + "+" + std::to_string(y);
}

}  // namespace

// An open window is reused: the pair is re-laid out and raised, and the screen is focused.
// Otherwise a new window is built: bump the serial, create the toplevel, the video label, the
// input bindings and the size tracking. The fullscreen flag is then reset and a delayed focus is
// scheduled.
void RemoteMirrorViewer::create_mirror_window() {
  if (mirror_window && app_.exists(*mirror_window)) {
    restore_default_pair_layout();
    raise_window_pair(mirror_window);
    focus_screen();
    return;
  }
  // Incremented before anything else, so the delayed focus can tell this window from any later
  // one.
  const int serial = ++mirror_serial_;
  const std::string win = open_mirror_toplevel();
  // Deferred until idle. By then mirror_window is set, which restore_default_pair_layout requires.
  app_.after_idle([this] { restore_default_pair_layout(); });
  const std::string label = build_video_label(win);
  bind_mirror_input(win, label);
  follow_mirror_configuration(win, label);
  // A new toplevel always starts windowed.
  mirror_fullscreen = false;
  set_status("Mirror window opened.");
  focus_mirror_window_soon(serial);
}

std::string RemoteMirrorViewer::open_mirror_toplevel() {
  tk::App& a = app_;
  // One path and the program's window class for every opening: the window
  // manager's WM_CLASS stays the same, and the desktop groups the mirror
  // with the controller.
  const std::string win = ".mirror";
  a.call({"toplevel", win, "-class", a.window_class()});
  mirror_window = win;
  fullscreen_stand_in_.clear();
  a.call({"wm", "title", win, "Velquora - Android Screen"});
  apply_window_icon(win);
  a.call({"wm", "geometry", win, get_mirror_geometry()});
  a.call({"wm", "minsize", win, 360, 360});
  a.call({win, "configure", "-background", "black"});
  return win;
}

// One weighted grid cell makes the label fill the window. -takefocus lets it take keyboard focus.
// label_video is what focus_screen and the size handler check against.
std::string RemoteMirrorViewer::build_video_label(const std::string& win) {
  tk::App& a = app_;
  a.call({"grid", "rowconfigure", win, 0, "-weight", 1});
  a.call({"grid", "columnconfigure", win, 0, "-weight", 1});

  const std::string label = win + ".video";
  a.call({"label", label, "-background", "black", "-text", "Android screen will appear here", "-foreground", "#888888",
          "-font", tk::Obj::list({ui_font_family(a.font_families()), 14}), "-takefocus", 1});
  a.call({"grid", label, "-row", 0, "-column", 0, "-sticky", "nsew"});
  label_video = label;
  return label;
}

void RemoteMirrorViewer::bind_mirror_input(const std::string& win, const std::string& label) {
  tk::App& a = app_;
  // Wraps a member pointer handler into a binding callback. The handler's own result is dropped
  // and go_on is always returned.
  auto pointer = [this](tk::Flow (RemoteMirrorViewer::*fn)(const tk::Event&)) {
    return [this, fn](const tk::Event& e) {
      (this->*fn)(e);
      return tk::Flow::go_on;  // pointer handlers consume nothing
    };
  };
  for (const std::string& w : {label, win}) {
    a.bind(w, "<ButtonPress-1>", pointer(&RemoteMirrorViewer::on_mouse_down));
    a.bind(w, "<B1-Motion>", pointer(&RemoteMirrorViewer::on_mouse_drag));
    a.bind(w, "<ButtonRelease-1>", pointer(&RemoteMirrorViewer::on_mouse_up_global));
    a.bind(w, "<KeyPress>", [this](const tk::Event& e) { return on_key_press(e); });
    a.bind(w, "<KeyRelease>", [this](const tk::Event& e) { return on_key_release(e); });
  }
  // Tk also runs the toplevel's bindings for events on the label. The label's F11 handler consumes
  // the event so the window's F11 handler does not toggle fullscreen back.
  a.bind(label, "<F11>", [this](const tk::Event&) {
    toggle_fullscreen();
    return tk::Flow::consume;
  });
  a.bind(win, "<F11>", [this](const tk::Event&) {
    toggle_fullscreen();
    return tk::Flow::go_on;
  });
  a.bind(win, "<Escape>", [this](const tk::Event&) {
    exit_fullscreen();
    return tk::Flow::go_on;
  });
  // add=true appends to any FocusIn binding already on the window instead of replacing it.
  a.bind(
      win, "<FocusIn>",
      [this](const tk::Event& e) {
        on_paired_window_focus(e);
        return tk::Flow::go_on;
      },
      /*add=*/true);
  // Closing from the window manager goes through close_mirror_window, so all per-window state is
  // reset, not just the widget.
  a.protocol(win, "WM_DELETE_WINDOW", [this] { close_mirror_window(); });
}

void RemoteMirrorViewer::follow_mirror_configuration(const std::string& win, const std::string& label) {
  tk::App& a = app_;
  // The window manager's answer to a fullscreen request shows up as a
  // reconfigured window: a confirmed request need not stand in any longer.
  a.bind(win, "<Configure>", [this](const tk::Event&) {
    read_mirror_fullscreen();
    return tk::Flow::go_on;
  });
  // The stream reader scales frames to the label's size without touching
  // the toolkit: keep a copy of that size current. Tk centres the picture
  // shown in the new size at once, long before the next frame may come.
  a.bind(label, "<Configure>", [this, label](const tk::Event&) {
    try {
      // Ignores a Configure that arrives for a label that is no longer the current video label.
      if (label_video == label) {
        const int w = app_.call_int({"winfo", "width", label});
        const int h = app_.call_int({"winfo", "height", label});
        // Width goes in the high 32 bits and height in the low 32. For example, 520x860 becomes
        // (520 << 32) | 860. exchange returns the old value, so recentring happens only when the
        // size actually changed.
        const uint64_t size = (static_cast<uint64_t>(w) << 32) | (static_cast<uint64_t>(h) & 0xffffffffu);
        if (label_size_for_reader.exchange(size) != size) recentre_display_box(w, h);
      }
    } catch (...) {
    }
    return tk::Flow::go_on;
  });
}

void RemoteMirrorViewer::focus_mirror_window_soon(int serial) {
  // The status reaches the label through the main thread's queue; the focus
  // follows 200 ms after it shows, however busy the start-up keeps that
  // queue. The serial also guards against a window closed and a new one
  // opened meanwhile.
  post([this, serial] {
    app_.after(200, [this, serial] {
      if (mirror_serial_ == serial && mirror_window && app_.exists(*mirror_window)) focus_screen();
    });
  });
}

// Works whether or not the window still exists. It resets every piece of per-window state so the
// next create_mirror_window starts fresh. A label_size_for_reader of 0 tells the reader there is
// no label size.
void RemoteMirrorViewer::close_mirror_window() {
  mouse_down = false;
  if (mirror_window && app_.exists(*mirror_window)) app_.try_call({"destroy", *mirror_window});
  if (mirror_window) app_.forget_handlers(*mirror_window);
  mirror_window.reset();
  label_video.reset();
  release_photos();
  last_display_box = DisplayBox{};
  mirror_fullscreen = false;
  fullscreen_stand_in_.clear();
  label_size_for_reader = 0;
  set_status("Mirror window closed.");
}

// Raises the toplevel and forces focus to it, then moves focus to the video label. The status
// reports whether that label exists.
void RemoteMirrorViewer::focus_screen() {
  if (mirror_window && app_.exists(*mirror_window)) {
    app_.call({"raise", *mirror_window});
    app_.try_call({"focus", "-force", *mirror_window});
  }
  if (label_video && app_.exists(*label_video)) {
    app_.try_call({"focus", *label_video});
    set_status("Keyboard/mouse focus moved to the mirror window.");
  } else {
    set_status("Mirror window is not open yet.");
  }
}

// The window manager's attribute is reconciled with a recent request by fullscreen_stand_in_. The
// result is nullopt with no window or on any error, and callers then fall back to
// mirror_fullscreen.
std::optional<bool> RemoteMirrorViewer::read_mirror_fullscreen() {
  try {
    if (!mirror_window) return std::nullopt;
    const bool attribute = app_.call_int({"wm", "attributes", *mirror_window, "-fullscreen"}) != 0;
    return fullscreen_stand_in_.resolve(attribute, FullscreenStandIn::Clock::now());
  } catch (...) {
    return std::nullopt;
  }
}

// Requires mirror_window to be set. The request is recorded with its time, so
// read_mirror_fullscreen can stand in for the window manager until it confirms.
void RemoteMirrorViewer::request_mirror_fullscreen(bool on) {
  app_.call({"wm", "attributes", *mirror_window, "-fullscreen", on ? 1 : 0});
  fullscreen_stand_in_.requested(on, FullscreenStandIn::Clock::now());
}

void RemoteMirrorViewer::toggle_fullscreen() {
  if (!(mirror_window && app_.exists(*mirror_window))) create_mirror_window();
  const std::string win = *mirror_window;
  // For example, with no readable state and mirror_fullscreen false, now is false and fullscreen
  // is requested on.
  const bool now = read_mirror_fullscreen().value_or(mirror_fullscreen);
  mirror_fullscreen = !now;
  request_mirror_fullscreen(mirror_fullscreen);
  if (mirror_fullscreen) {
    focus_screen();
    set_status("Mirror fullscreen ON. Press Esc to exit.");
  } else {
    restore_default_pair_layout();
    raise_window_pair(mirror_window);
    focus_screen();
    set_status("Mirror fullscreen OFF.");
  }
}

// Does nothing without a window. Otherwise it requests windowed mode even when not fullscreen,
// then re-lays out and raises the pair.
void RemoteMirrorViewer::exit_fullscreen() {
  if (!(mirror_window && app_.exists(*mirror_window))) return;
  mirror_fullscreen = false;
  request_mirror_fullscreen(false);
  restore_default_pair_layout();
  raise_window_pair(mirror_window);
  focus_screen();
  set_status("Mirror fullscreen OFF.");
}

// Places the mirror to the right of the controller's measured frame. For example, x 40, width 380
// and gap 20 give left 440. If measuring fails, the stored controller position and size are used
// instead.
std::string RemoteMirrorViewer::get_mirror_geometry() {
  int left = 0;
  int top = 0;
  try {
    app_.call({"update", "idletasks"});
    left = app_.call_int({"winfo", "x", root}) + app_.call_int({"winfo", "width", root}) + window_gap;
    top = app_.call_int({"winfo", "y", root});
  } catch (...) {
    left = controller_x + controller_w + window_gap;
    top = controller_y;
  }
  return geometry_text(mirror_w, mirror_h, left, top);
}

// Runs only while the mirror is open. The controller goes to its stored spot at
// controller_current_h, and the mirror goes right of it at the same top. Errors are printed, not
// thrown.
void RemoteMirrorViewer::restore_default_pair_layout() {
  try {
    if (!(mirror_window && app_.exists(*mirror_window))) return;
    app_.call({"wm", "geometry", root, geometry_text(controller_w, controller_current_h, controller_x, controller_y)});
    app_.call({"wm", "geometry", *mirror_window,
               geometry_text(mirror_w, mirror_h, controller_x + controller_w + window_gap, controller_y)});
    app_.call({"update", "idletasks"});
    app_.call({"update", "idletasks"});
  } catch (const std::exception& e) {
    std::printf("[PAIR] restore_default_pair_layout error: %s\n", e.what());
    std::fflush(stdout);
  }
}

// Ignored while raise_window_pair runs. Only focus inside the root or the mirror counts, and a
// failed lookup is treated as the root. pair_raise_pending merges a burst of focus events into one
// queued raise, and the flag is cleared again if queuing fails.
void RemoteMirrorViewer::on_paired_window_focus(const tk::Event& event) {
  if (pair_raise_busy) return;
  std::string source;
  try {
    source = app_.call_str({"winfo", "toplevel", event.widget});
  } catch (...) {
    source = root;
  }
  if (source != root && !(mirror_window && source == *mirror_window)) return;
  if (pair_raise_pending) return;
  pair_raise_pending = true;
  try {
    app_.after_idle([this, source] { raise_window_pair(source); });
  } catch (...) {
    pair_raise_pending = false;
  }
}

// pending is cleared first so a later focus can queue a raise again, and busy blocks re-entry.
// Iconified windows are restored, and the pair is re-laid out only when windowed. The source
// window is raised last so it ends on top. For example, focus from the mirror raises the root
// first, then the mirror.
void RemoteMirrorViewer::raise_window_pair(std::optional<std::string> source_window) {
  pair_raise_pending = false;
  if (pair_raise_busy) return;
  if (!(mirror_window && app_.exists(*mirror_window))) return;
  pair_raise_busy = true;
  const std::string win = *mirror_window;
  try {
    for (const std::string& w : {root, win}) {
      try {
        if (app_.call_str({"wm", "state", w}) == "iconic") app_.call({"wm", "deiconify", w});
      } catch (...) {
      }
    }
    if (auto fs = read_mirror_fullscreen()) mirror_fullscreen = *fs;
    if (!mirror_fullscreen) {
      try {
        restore_default_pair_layout();
      } catch (...) {
      }
    }
    const bool mirror_is_source = source_window && *source_window == win;
    const std::string first = mirror_is_source ? root : win;
    const std::string second = mirror_is_source ? win : root;
    app_.try_call({"raise", first});
    app_.try_call({"raise", second});
  } catch (...) {
  }
  // Cleared after the try block, so an exception cannot leave raises blocked.
  pair_raise_busy = false;
}

}  // namespace velquora
