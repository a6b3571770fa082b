// The controller window: connection fields, buttons, file-transfer box and
// the status label, and the refreshers that redraw them from the state.
#include <algorithm>

#include "platform/platform.h"
#include "shell/remote_mirror_viewer.h"
#include "shell/window_rules.h"

namespace velquora {

namespace {

constexpr const char* kPanelBg = "#f2f7f6";
constexpr const char* kHeaderBg = "#07998f";
constexpr const char* kCaption = "#18312f";

// Builds the two-element list Tk takes for unequal padding on the two sides of a widget. For
// example, pad(7, 4) used with -pady gives 7 pixels above and 4 below.
tk::Obj pad(int a, int b) {
  return tk::Obj::list({a, b});
}

// What every box of the controller is built with: the toolkit, the font
// family of its texts and its shared styles.
class Builder {
 public:
  // Keeps a reference to the toolkit, so a Builder must not outlive it. The family is used for
  // every font this builder hands out.
  Builder(tk::App& toolkit, std::string family) : app(toolkit), family_(std::move(family)) {}

  // Returns a Tk font description list. For example, font(9, true) yields {family 9 bold} and
  // font(8) yields {family 8}.
  tk::Obj font(int size, bool bold = false) const {
    if (bold) return tk::Obj::list({family_, size, "bold"});
    return tk::Obj::list({family_, size});
  }

  // Puts "grid" and the widget path in front of the caller's options and sends them as one Tk
  // command. The option vector is taken by value and its elements are moved out.
  void grid(const std::string& w, std::vector<tk::Obj> opts) {
    std::vector<tk::Obj> words{"grid", w};
    for (auto& o : opts) words.push_back(std::move(o));
    app.call(words);
  }
  // Gives each of the first `columns` grid columns of container weight 1, so extra width is shared
  // equally. With 2, the Start and Stop buttons each get half the row.
  void column_weights(const std::string& container, int columns) {
    for (int c = 0; c < columns; ++c) app.call({"grid", "columnconfigure", container, c, "-weight", 1});
  }

  // A labelled frame with a bold 9-point caption on the panel colours. The caller still has to
  // grid it.
  void box(const std::string& path, const std::string& caption) {
    app.call({"labelframe", path, "-text", caption, "-font", font(9, true), "-background", kPanelBg, "-foreground",
              kCaption, "-padx", 2, "-pady", 2});
  }
  void field_label(const std::string& path, const std::string& text) {
    app.call({"label", path, "-text", text, "-background", kPanelBg, "-foreground", kCaption, "-anchor", "w", "-font",
              font(8)});
  }
  // The caller's options come first and the solid one-pixel border is appended after them, so
  // every entry built here gets the same border.
  void entry(const std::string& path, std::vector<tk::Obj> opts) {
    std::vector<tk::Obj> words{"entry", path};
    for (auto& o : opts) words.push_back(std::move(o));
    words.emplace_back("-relief");
    words.emplace_back("solid");
    words.emplace_back("-borderwidth");
    words.emplace_back(1);
    app.call(words);
  }
  // A button of the controller's style running one of the viewer's
  // operations.
  void button(const std::string& path, const std::string& text, const std::string& command_name,
              std::function<void()> command, const char* background, const char* active_background) {
    // Registers the callback under command_name and uses the returned name as the button's
    // -command. The wrapper ignores the arguments Tk passes and returns an empty result.
    std::string cmd = app.create_command(command_name, [fn = std::move(command)](auto&) {
      fn();
      return tk::Obj();
    });
    app.call({"button", path, "-text", text, "-command", cmd, "-background", background, "-activebackground",
              active_background, "-height", 1, "-relief", "groove"});
  }

  // Public so the build functions can send raw Tk commands through the same toolkit.
  tk::App& app;

 private:
  std::string family_;
};

// The layout was made for Windows, whose default font for entries, buttons
// and labels is Segoe UI at 9 points; X11's Tk default (sans-serif at 10
// points) would push the Status box out of the 575-pixel window.
void match_windows_default_font(tk::App& a, const std::string& family) {
  // Both named fonts get the chosen family at 9 points, the size the rest of the layout was sized
  // against.
  for (const char* name : {"TkDefaultFont", "TkTextFont"}) {
    a.try_call({"font", "configure", name, "-family", family, "-size", 9});
  }
}

// The header is row 0 of the panel and stretches east-west. Its title and subtitle are also sticky
// ew with anchor w, so their text stays at the left edge however wide the window is.
void build_header(Builder& b, const std::string& panel) {
  const std::string header = panel + ".header";
  b.app.call({"frame", header, "-background", kHeaderBg, "-padx", 12, "-pady", 8});
  b.grid(header, {"-row", 0, "-column", 0, "-sticky", "ew"});
  b.column_weights(header, 1);
  b.app.call({"label", header + ".title", "-text", "Velquora Desktop Viewer", "-font", b.font(14, true), "-background",
              kHeaderBg, "-foreground", "white", "-anchor", "w"});
  b.grid(header + ".title", {"-row", 0, "-column", 0, "-sticky", "ew"});
  b.app.call({"label", header + ".version", "-text",
              "Version 1.2.12 Keyboard v2.8  \xE2\x80\xA2  Screen Sharing & Control  \xE2\x80\xA2  Dorvanel", "-font",
              b.font(8), "-background", kHeaderBg, "-foreground", "#d9fffb", "-anchor", "w"});
  // pad(1, 0) leaves a single pixel between the title and the subtitle.
  b.grid(header + ".version", {"-row", 1, "-column", 0, "-sticky", "ew", "-pady", pad(1, 0)});
}

// Row 1 of the panel: three labelled fields in rows 0-5, Start/Stop in row 6 and the request
// button in row 7. The widget paths are stored on the viewer so that set_connection_inputs_locked,
// refresh_stream_buttons and refresh_remote_control_button can reconfigure these widgets later.
void build_connection_box(Builder& b, RemoteMirrorViewer& v, const std::string& panel) {
  const std::string frame_conn = panel + ".conn";
  b.box(frame_conn, "Connection");
  b.grid(frame_conn, {"-row", 1, "-column", 0, "-sticky", "ew", "-padx", 7, "-pady", pad(7, 4)});
  b.column_weights(frame_conn, 1);

  b.field_label(frame_conn + ".ip_label", "Device IP");
  b.grid(frame_conn + ".ip_label", {"-row", 0, "-column", 0, "-sticky", "ew", "-padx", 6, "-pady", pad(3, 1)});
  v.entry_device_ip = frame_conn + ".ip";
  // The text variable ties the entry to device_ip_var, so reading the variable gives what the user
  // typed.
  b.entry(v.entry_device_ip, {"-textvariable", v.device_ip_var.name()});
  b.grid(v.entry_device_ip, {"-row", 1, "-column", 0, "-sticky", "ew", "-padx", 6, "-pady", pad(0, 3)});

  b.field_label(frame_conn + ".pin_label", "Session PIN");
  b.grid(frame_conn + ".pin_label", {"-row", 2, "-column", 0, "-sticky", "ew", "-padx", 6, "-pady", pad(1, 1)});
  // Tk calls this with the proposed text. The result of validate_pin_input decides whether the
  // keystroke is accepted. An empty argument list is checked as the empty string.
  const std::string pin_vcmd = b.app.create_command("validate_pin_input", [](const std::vector<tk::Obj>& args) {
    return tk::Obj(RemoteMirrorViewer::validate_pin_input(args.empty() ? std::string() : args[0].str()));
  });
  v.entry_pin = frame_conn + ".pin";
  // %P is substituted by Tk as one list element: the proposed text.
  b.entry(v.entry_pin,
          {"-textvariable", v.session_pin_var.name(), "-validate", "key", "-validatecommand", pin_vcmd + " %P"});
  b.grid(v.entry_pin, {"-row", 3, "-column", 0, "-sticky", "ew", "-padx", 6, "-pady", pad(0, 3)});

  b.field_label(frame_conn + ".url_label", "Stream URL");
  b.grid(frame_conn + ".url_label", {"-row", 4, "-column", 0, "-sticky", "ew", "-padx", 6, "-pady", pad(1, 1)});
  v.entry_url = frame_conn + ".url";
  // Read-only lets the user select and copy the URL but not edit it; only url_var changes it.
  b.entry(v.entry_url, {"-textvariable", v.url_var.name(), "-state", "readonly", "-readonlybackground", "#eef2f2"});
  b.grid(v.entry_url, {"-row", 5, "-column", 0, "-sticky", "ew", "-padx", 6, "-pady", pad(0, 4)});

  const std::string frame_start_stop = frame_conn + ".startstop";
  b.app.call({"frame", frame_start_stop, "-background", kPanelBg});
  b.grid(frame_start_stop, {"-row", 6, "-column", 0, "-sticky", "ew", "-padx", 6, "-pady", pad(0, 5)});
  b.column_weights(frame_start_stop, 2);

  v.btn_start = frame_start_stop + ".start";
  // The commands capture the viewer by reference, so they rely on it outliving the buttons.
  b.button(
      v.btn_start, "Start", "start", [&v] { v.start(); }, "#d8f3dc", "#c9ebce");
  b.grid(v.btn_start, {"-row", 0, "-column", 0, "-sticky", "ew", "-padx", pad(0, 3)});

  v.btn_stop = frame_start_stop + ".stop";
  b.button(
      v.btn_stop, "Stop", "stop", [&v] { v.stop(); }, "#ffd6d6", "#f5c2c2");
  b.grid(v.btn_stop, {"-row", 0, "-column", 1, "-sticky", "ew", "-padx", pad(3, 0)});
  // Stop starts disabled because nothing runs yet. refresh_stream_buttons swaps the Start and Stop
  // states when running changes.
  b.app.call({v.btn_stop, "configure", "-state", "disabled"});

  v.btn_request_control = frame_conn + ".request";
  b.button(
      v.btn_request_control, "Request Remote Control", "request_remote_control", [&v] { v.request_remote_control(); },
      "#dff4f1", "#ccebe7");
  // Disabled at build time. refresh_remote_control_button decides its later state and text.
  b.app.call({v.btn_request_control, "configure", "-state", "disabled"});
  b.grid(v.btn_request_control, {"-row", 7, "-column", 0, "-sticky", "ew", "-padx", 6, "-pady", pad(0, 5)});
}

// Row 2 of the panel, with three equal columns holding two rows of three buttons.
void build_control_box(Builder& b, RemoteMirrorViewer& v, const std::string& panel) {
  const std::string frame_control = panel + ".control";
  b.box(frame_control, "Mirror / Android Control");
  b.grid(frame_control, {"-row", 2, "-column", 0, "-sticky", "ew", "-padx", 7, "-pady", 4});
  b.column_weights(frame_control, 3);

  // name serves as both the widget path suffix and the Tk command name. nav picks the tinted
  // colour pair instead of the plain one.
  struct ButtonSpec {
    const char* name;
    const char* text;
    std::function<void()> command;
    bool nav;
    int row, column;
  };
  // The first row manages the mirror window. The second row sends control paths through
  // send_control.
  const std::vector<ButtonSpec> buttons = {
      {"open", "Open", [&v] { v.create_mirror_window(); }, false, 0, 0},
      {"close", "Close", [&v] { v.close_mirror_window(); }, false, 0, 1},
      {"fullscreen", "Fullscreen", [&v] { v.toggle_fullscreen(); }, false, 0, 2},
      {"back", "\xE2\x97\x81  Back", [&v] { v.send_control("/back"); }, true, 1, 0},
      {"home", "\xE2\x97\x8E  Home", [&v] { v.send_control("/home"); }, true, 1, 1},
      {"recent", "\xE2\x96\xA1  Recent", [&v] { v.send_control("/recent"); }, true, 1, 2},
  };
  for (const ButtonSpec& spec : buttons) {
    const std::string path = frame_control + "." + spec.name;
    b.button(path, spec.text, spec.name, spec.command, spec.nav ? "#dff4f1" : "#f7fbfa",
             spec.nav ? "#ccebe7" : "#e8efee");
    b.grid(path, {"-row", spec.row, "-column", spec.column, "-sticky", "ew", "-padx", 3, "-pady", 3});
  }
}

// Row 3 of the panel. The folder label shows the text from platform::download_folder_text, and the
// button runs open_download_folder.
void build_file_box(Builder& b, RemoteMirrorViewer& v, const std::string& panel) {
  const std::string frame_file = panel + ".file";
  b.box(frame_file, "File Transfer");
  b.grid(frame_file, {"-row", 3, "-column", 0, "-sticky", "ew", "-padx", 7, "-pady", 4});
  b.column_weights(frame_file, 1);
  b.app.call({"label", frame_file + ".auto", "-text", "Auto-download: ON", "-background", kPanelBg, "-foreground",
              "#087f77", "-anchor", "w", "-font", b.font(8, true)});
  b.grid(frame_file + ".auto", {"-row", 0, "-column", 0, "-sticky", "ew", "-padx", 6, "-pady", pad(3, 0)});
  b.app.call({"label", frame_file + ".folder", "-text", platform::download_folder_text(), "-background", kPanelBg,
              "-foreground", "#5f716f", "-anchor", "w", "-font", b.font(8)});
  b.grid(frame_file + ".folder", {"-row", 1, "-column", 0, "-sticky", "ew", "-padx", 6, "-pady", pad(0, 4)});
  b.button(
      frame_file + ".open", "Open Download Folder", "open_download_folder", [&v] { v.open_download_folder(); },
      "#dff4f1", "#ccebe7");
  b.grid(frame_file + ".open", {"-row", 2, "-column", 0, "-sticky", "ew", "-padx", 6, "-pady", pad(0, 5)});
}

// Row 4 of the panel. The label shows status_var, so set_status changes the text without
// reconfiguring the widget. With -wraplength 340, long text wraps onto more lines, which raises
// the label's requested height.
void build_status_box(Builder& b, RemoteMirrorViewer& v, const std::string& panel) {
  const std::string frame_status = panel + ".status";
  b.box(frame_status, "Status");
  b.grid(frame_status, {"-row", 4, "-column", 0, "-sticky", "ew", "-padx", 7, "-pady", pad(4, 7)});
  v.label_status = frame_status + ".text";
  b.app.call({"label",         v.label_status,
              "-textvariable", v.status_var.name(),
              "-background",   "white",
              "-foreground",   kCaption,
              "-anchor",       "w",
              "-justify",      "left",
              "-wraplength",   340,
              "-padx",         7,
              "-pady",         6,
              "-relief",       "solid",
              "-borderwidth",  1});
  // The status frame holds only this label, so it is packed rather than gridded.
  b.app.call({"pack", v.label_status, "-fill", "x", "-padx", 5, "-pady", 4});
}

}  // namespace

// Picks a UI family from the families the toolkit reports and applies it to the default fonts. It
// then builds the panel in the root window's single grid cell and fills rows 0-4 with the header
// and the four boxes, in that order.
void RemoteMirrorViewer::build_controller_ui() {
  const std::string family = ui_font_family(app_.font_families());
  match_windows_default_font(app_, family);
  Builder b(app_, family);

  // Weights on the root's only row and column make the panel follow every resize of the window.
  app_.call({"grid", "columnconfigure", root, 0, "-weight", 1});
  app_.call({"grid", "rowconfigure", root, 0, "-weight", 1});
  panel = ".panel";
  app_.call({"frame", panel, "-background", kPanelBg});
  b.grid(panel, {"-row", 0, "-column", 0, "-sticky", "nsew"});
  b.column_weights(panel, 1);

  build_header(b, panel);
  build_connection_box(b, *this, panel);
  build_control_box(b, *this, panel);
  build_file_box(b, *this, panel);
  build_status_box(b, *this, panel);

  // Requested sizes are known only once the idle tasks ran.
  app_.call({"update", "idletasks"});
  // The status label's requested height with the initial text, measured after the idle tasks.
  // std::max keeps the value at least 1, so a reported 0 is stored as 1.
  status_base_reqheight = std::max(1, app_.call_int({"winfo", "reqheight", label_status}));

  // Row 5 is empty. Giving it the weight sends spare height below the Status box and keeps the
  // boxes packed at the top.
  app_.call({"grid", "rowconfigure", panel, 5, "-weight", 1});
}

// Disables or enables the IP and PIN entries together. Any exception is swallowed, so a failure on
// the IP entry leaves the PIN entry unchanged.
void RemoteMirrorViewer::set_connection_inputs_locked(bool locked) {
  try {
    const char* state = locked ? "disabled" : "normal";
    app_.call({entry_device_ip, "configure", "-state", state});
    app_.call({entry_pin, "configure", "-state", state});
  } catch (...) {
  }
}

// Exactly one of Start and Stop is enabled at a time, chosen by a single read of running.
void RemoteMirrorViewer::refresh_stream_buttons() {
  try {
    if (running) {
      app_.call({btn_start, "configure", "-state", "disabled"});
      app_.call({btn_stop, "configure", "-state", "normal"});
    } else {
      app_.call({btn_start, "configure", "-state", "normal"});
      app_.call({btn_stop, "configure", "-state", "disabled"});
    }
  } catch (...) {
  }
}

// The first matching case wins: a pending request, then not running, then token with
// accessibility, then token alone. For example, running with a token but accessibility off gives a
// disabled "Approved | Accessibility OFF". When not running, the button is disabled but keeps its
// default text. Only running with no token and no pending request enables it.
void RemoteMirrorViewer::refresh_remote_control_button() {
  try {
    const bool has_token = !get_control_token().empty();
    const char* state = "normal";
    const char* text = "Request Remote Control";
    if (control_request_running) {
      state = "disabled";
      text = "Waiting for approval on phone...";
    } else if (!running) {
      state = "disabled";
    } else if (has_token && accessibility_available) {
      state = "disabled";
      text = "Remote Control Approved";
    } else if (has_token) {
      state = "disabled";
      text = "Approved | Accessibility OFF";
    }
    // State and text change in one configure call, so the button never shows one without the
    // other.
    app_.call({btn_request_control, "configure", "-state", state, "-text", text});
  } catch (...) {
  }
}

}  // namespace velquora
