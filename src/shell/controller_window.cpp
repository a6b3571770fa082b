// The controller window: connection fields, buttons, file-transfer box and
// the status label, and the refreshers that redraw them from the state.
#include <algorithm>

#include "platform/platform.h"
#include "shell/remote_mirror_viewer.h"

namespace velquora {

namespace {

constexpr const char* kPanelBg = "#f2f7f6";
constexpr const char* kHeaderBg = "#07998f";
constexpr const char* kCaption = "#18312f";

tk::Obj font(int size, bool bold = false) {
  if (bold) return tk::Obj::list({"Segoe UI", size, "bold"});
  return tk::Obj::list({"Segoe UI", size});
}

tk::Obj pad(int a, int b) { return tk::Obj::list({a, b}); }

}  // namespace

void RemoteMirrorViewer::build_controller_ui() {
  tk::App& a = app_;
  auto grid = [&](const std::string& w, std::vector<tk::Obj> opts) {
    std::vector<tk::Obj> words{"grid", w};
    for (auto& o : opts) words.push_back(std::move(o));
    a.call(words);
  };
  auto box = [&](const std::string& path, const std::string& caption) {
    a.call({"labelframe", path, "-text", caption, "-font", font(9, true), "-background", kPanelBg,
            "-foreground", kCaption, "-padx", 2, "-pady", 2});
  };
  auto field_label = [&](const std::string& path, const std::string& text) {
    a.call({"label", path, "-text", text, "-background", kPanelBg, "-foreground", kCaption, "-anchor", "w",
            "-font", font(8)});
  };

  // 1. the panel fills the root window
  a.call({"grid", "columnconfigure", root, 0, "-weight", 1});
  a.call({"grid", "rowconfigure", root, 0, "-weight", 1});

  panel = ".panel";
  a.call({"frame", panel, "-background", kPanelBg});
  grid(panel, {"-row", 0, "-column", 0, "-sticky", "nsew"});
  a.call({"grid", "columnconfigure", panel, 0, "-weight", 1});

  const std::string header = panel + ".header";
  a.call({"frame", header, "-background", kHeaderBg, "-padx", 12, "-pady", 8});
  grid(header, {"-row", 0, "-column", 0, "-sticky", "ew"});
  a.call({"grid", "columnconfigure", header, 0, "-weight", 1});
  a.call({"label", header + ".title", "-text", "Velquora Desktop Viewer", "-font", font(14, true), "-background",
          kHeaderBg, "-foreground", "white", "-anchor", "w"});
  grid(header + ".title", {"-row", 0, "-column", 0, "-sticky", "ew"});
  a.call({"label", header + ".version", "-text",
          "Version 1.2.12 Keyboard v2.8  \xE2\x80\xA2  Screen Sharing & Control  \xE2\x80\xA2  Dorvanel", "-font",
          font(8), "-background", kHeaderBg, "-foreground", "#d9fffb", "-anchor", "w"});
  grid(header + ".version", {"-row", 1, "-column", 0, "-sticky", "ew", "-pady", pad(1, 0)});

  // Connection box
  const std::string frame_conn = panel + ".conn";
  box(frame_conn, "Connection");
  grid(frame_conn, {"-row", 1, "-column", 0, "-sticky", "ew", "-padx", 7, "-pady", pad(7, 4)});
  a.call({"grid", "columnconfigure", frame_conn, 0, "-weight", 1});

  field_label(frame_conn + ".ip_label", "Device IP");
  grid(frame_conn + ".ip_label", {"-row", 0, "-column", 0, "-sticky", "ew", "-padx", 6, "-pady", pad(3, 1)});
  entry_device_ip = frame_conn + ".ip";
  a.call({"entry", entry_device_ip, "-textvariable", device_ip_var.name(), "-relief", "solid", "-borderwidth", 1});
  grid(entry_device_ip, {"-row", 1, "-column", 0, "-sticky", "ew", "-padx", 6, "-pady", pad(0, 3)});

  field_label(frame_conn + ".pin_label", "Session PIN");
  grid(frame_conn + ".pin_label", {"-row", 2, "-column", 0, "-sticky", "ew", "-padx", 6, "-pady", pad(1, 1)});
  const std::string pin_vcmd = a.create_command("validate_pin_input", [](const std::vector<tk::Obj>& args) {
    return tk::Obj(validate_pin_input(args.empty() ? std::string() : args[0].str()));
  });
  entry_pin = frame_conn + ".pin";
  // %P is substituted by Tk as one list element: the proposed text.
  a.call({"entry", entry_pin, "-textvariable", session_pin_var.name(), "-validate", "key", "-validatecommand",
          pin_vcmd + " %P", "-relief", "solid", "-borderwidth", 1});
  grid(entry_pin, {"-row", 3, "-column", 0, "-sticky", "ew", "-padx", 6, "-pady", pad(0, 3)});

  field_label(frame_conn + ".url_label", "Stream URL");
  grid(frame_conn + ".url_label", {"-row", 4, "-column", 0, "-sticky", "ew", "-padx", 6, "-pady", pad(1, 1)});
  entry_url = frame_conn + ".url";
  a.call({"entry", entry_url, "-textvariable", url_var.name(), "-state", "readonly", "-readonlybackground",
          "#eef2f2", "-relief", "solid", "-borderwidth", 1});
  grid(entry_url, {"-row", 5, "-column", 0, "-sticky", "ew", "-padx", 6, "-pady", pad(0, 4)});

  const std::string frame_start_stop = frame_conn + ".startstop";
  a.call({"frame", frame_start_stop, "-background", kPanelBg});
  grid(frame_start_stop, {"-row", 6, "-column", 0, "-sticky", "ew", "-padx", 6, "-pady", pad(0, 5)});
  a.call({"grid", "columnconfigure", frame_start_stop, 0, "-weight", 1});
  a.call({"grid", "columnconfigure", frame_start_stop, 1, "-weight", 1});

  // A button of the controller's own style running one of the viewer's
  // operations.
  auto button = [&](const std::string& path, const std::string& text, const std::string& command_name,
                    std::function<void()> command, const char* background, const char* active_background) {
    std::string cmd = a.create_command(command_name, [fn = std::move(command)](auto&) {
      fn();
      return tk::Obj();
    });
    a.call({"button", path, "-text", text, "-command", cmd, "-background", background, "-activebackground",
            active_background, "-height", 1, "-relief", "groove"});
  };

  btn_start = frame_start_stop + ".start";
  button(btn_start, "Start", "start", [this] { start(); }, "#d8f3dc", "#c9ebce");
  grid(btn_start, {"-row", 0, "-column", 0, "-sticky", "ew", "-padx", pad(0, 3)});

  btn_stop = frame_start_stop + ".stop";
  button(btn_stop, "Stop", "stop", [this] { stop(); }, "#ffd6d6", "#f5c2c2");
  grid(btn_stop, {"-row", 0, "-column", 1, "-sticky", "ew", "-padx", pad(3, 0)});
  a.call({btn_stop, "configure", "-state", "disabled"});

  btn_request_control = frame_conn + ".request";
  button(btn_request_control, "Request Remote Control", "request_remote_control", [this] { request_remote_control(); },
         "#dff4f1", "#ccebe7");
  a.call({btn_request_control, "configure", "-state", "disabled"});
  grid(btn_request_control, {"-row", 7, "-column", 0, "-sticky", "ew", "-padx", 6, "-pady", pad(0, 5)});

  // Mirror / Android Control box
  const std::string frame_control = panel + ".control";
  box(frame_control, "Mirror / Android Control");
  grid(frame_control, {"-row", 2, "-column", 0, "-sticky", "ew", "-padx", 7, "-pady", 4});
  for (int c = 0; c < 3; ++c) a.call({"grid", "columnconfigure", frame_control, c, "-weight", 1});

  struct ButtonSpec {
    const char* name;
    const char* text;
    std::function<void()> command;
    bool nav;
    int row, column;
  };
  const std::vector<ButtonSpec> buttons = {
      {"open", "Open", [this] { create_mirror_window(); }, false, 0, 0},
      {"close", "Close", [this] { close_mirror_window(); }, false, 0, 1},
      {"fullscreen", "Fullscreen", [this] { toggle_fullscreen(); }, false, 0, 2},
      {"back", "\xE2\x97\x81  Back", [this] { send_control("/back"); }, true, 1, 0},
      {"home", "\xE2\x97\x8E  Home", [this] { send_control("/home"); }, true, 1, 1},
      {"recent", "\xE2\x96\xA1  Recent", [this] { send_control("/recent"); }, true, 1, 2},
  };
  for (const ButtonSpec& b : buttons) {
    const std::string path = frame_control + "." + b.name;
    button(path, b.text, b.name, b.command, b.nav ? "#dff4f1" : "#f7fbfa", b.nav ? "#ccebe7" : "#e8efee");
    grid(path, {"-row", b.row, "-column", b.column, "-sticky", "ew", "-padx", 3, "-pady", 3});
  }

  // File Transfer box
  const std::string frame_file = panel + ".file";
  box(frame_file, "File Transfer");
  grid(frame_file, {"-row", 3, "-column", 0, "-sticky", "ew", "-padx", 7, "-pady", 4});
  a.call({"grid", "columnconfigure", frame_file, 0, "-weight", 1});
  a.call({"label", frame_file + ".auto", "-text", "Auto-download: ON", "-background", kPanelBg, "-foreground",
          "#087f77", "-anchor", "w", "-font", font(8, true)});
  grid(frame_file + ".auto", {"-row", 0, "-column", 0, "-sticky", "ew", "-padx", 6, "-pady", pad(3, 0)});
  a.call({"label", frame_file + ".folder", "-text", platform::download_folder_text(), "-background", kPanelBg,
          "-foreground", "#5f716f", "-anchor", "w", "-font", font(8)});
  grid(frame_file + ".folder", {"-row", 1, "-column", 0, "-sticky", "ew", "-padx", 6, "-pady", pad(0, 4)});
  button(frame_file + ".open", "Open Download Folder", "open_download_folder", [this] { open_download_folder(); },
         "#dff4f1", "#ccebe7");
  grid(frame_file + ".open", {"-row", 2, "-column", 0, "-sticky", "ew", "-padx", 6, "-pady", pad(0, 5)});

  // Status box
  const std::string frame_status = panel + ".status";
  box(frame_status, "Status");
  grid(frame_status, {"-row", 4, "-column", 0, "-sticky", "ew", "-padx", 7, "-pady", pad(4, 7)});
  label_status = frame_status + ".text";
  a.call({"label", label_status, "-textvariable", status_var.name(), "-background", "white", "-foreground",
          kCaption, "-anchor", "w", "-justify", "left", "-wraplength", 340, "-padx", 7, "-pady", 6, "-relief",
          "solid", "-borderwidth", 1});
  a.call({"pack", label_status, "-fill", "x", "-padx", 5, "-pady", 4});

  a.call({"update", "idletasks"});
  status_base_reqheight = std::max(1, a.call_int({"winfo", "reqheight", label_status}));

  a.call({"grid", "rowconfigure", panel, 5, "-weight", 1});
}

void RemoteMirrorViewer::set_connection_inputs_locked(bool locked) {
  try {
    const char* state = locked ? "disabled" : "normal";
    app_.call({entry_device_ip, "configure", "-state", state});
    app_.call({entry_pin, "configure", "-state", state});
  } catch (...) {
  }
}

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
    app_.call({btn_request_control, "configure", "-state", state, "-text", text});
  } catch (...) {
  }
}

}  // namespace velquora
