// The viewer object: the whole state of the program and every operation of
// the shell, the device link, the stream and the file transfer. Exactly one
// exists per run; it is never destroyed while worker threads may still run.
//
// Methods are implemented in the folder of the subsystem they belong to:
// src/shell (windows, status, notice), src/link (identity, sessions, URLs,
// remote control), src/stream (stream, display, input), src/transfer.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "platform/key_event_state.h"
#include "shell/sync.h"
#include "shell/window_rules.h"
#include "shell/workers.h"
#include "stream/frame_fit.h"
#include "toolkit/post_queue.h"
#include "toolkit/tk.h"
#include "transfer/download_names.h"
#include "transfer/retake_pause.h"

namespace velquora {

namespace link {
class PinnedSession;
class StreamResponse;
class TlsThreadState;
struct RequestOptions;
struct Response;
}  // namespace link

namespace imaging {
struct RgbImage;
}  // namespace imaging

namespace stream {
struct StreamReaderThread;
struct DisplayFrame;
class CutFrameQueue;
}  // namespace stream

// One queued keyboard command: the token captured when it was queued and the
// full command URL. An empty record is the stop marker.
struct KeyboardCommand {
  std::string token;
  std::string url;
};

// Base folder of the program's own files joined with file_name.
std::filesystem::path resource_path(const std::string& file_name);

class RemoteMirrorViewer {
 public:
  // Builds the viewer on the toolkit's root window ".". Throws on a toolkit
  // error (start-up then fails).
  explicit RemoteMirrorViewer(tk::App& app);
  RemoteMirrorViewer(const RemoteMirrorViewer&) = delete;
  RemoteMirrorViewer& operator=(const RemoteMirrorViewer&) = delete;
  ~RemoteMirrorViewer();

  tk::App& app() { return app_; }

  // Hands fn to the main thread (any thread; dropped once the toolkit is gone).
  bool post(std::function<void()> fn) noexcept;
  bool post_delayed(int ms, std::function<void()> fn) noexcept;

  // Every worker thread starts here (see WorkerGroup). Throws
  // std::system_error when no thread can be made.
  void start_worker(std::string_view name, std::function<void()> fn);
  // Asks every worker to end (stop events, stop marker, closed connections)
  // without waiting; teardown, and tests before they wait for the workers.
  void stop_workers() noexcept;

  // ---- shell: viewer object, start-up and shutdown
  void apply_window_icon(const std::string& window);
  void on_close();

  // ---- shell: controller window
  void build_controller_ui();
  void set_connection_inputs_locked(bool locked);
  void refresh_stream_buttons();
  void refresh_remote_control_button();

  // ---- shell: mirror window and window pair
  void create_mirror_window();
  void close_mirror_window();
  void focus_screen();
  void toggle_fullscreen();
  void exit_fullscreen();
  std::string get_mirror_geometry();
  void restore_default_pair_layout();
  void on_paired_window_focus(const tk::Event& event);
  void raise_window_pair(std::optional<std::string> source_window = std::nullopt);

  // ---- shell: status channel (set_status is callable from any thread)
  void set_status(const std::string& text) noexcept;
  void apply_status(const std::string& value) noexcept;
  void adjust_controller_height_for_status() noexcept;

  // ---- shell: auto-dismiss notice
  void show_auto_dismiss_notice(const std::string& title, const std::string& message, double duration_ms = 3500);

  // ---- link: TLS identity and trust file
  std::set<std::string> load_trusted_tls_fingerprints() const;
  void save_trusted_tls_fingerprints();
  static std::string tls_verification_code(const std::vector<unsigned char>& certificate_der);
  static std::vector<unsigned char> fetch_tls_certificate(const std::string& device_ip, int port = 8080);
  bool ensure_tls_identity(const std::string& device_ip);

  // ---- link: pinned transport and sessions
  std::shared_ptr<link::PinnedSession> create_pinned_tls_session();
  link::Response secure_get(const std::string& url, const link::RequestOptions& options);

  // ---- link: connection inputs and URLs
  static bool validate_pin_input(const std::string& value);
  static bool is_valid_ipv4(const std::string& value) noexcept;
  void update_connection_urls();
  std::string add_control_token_to_endpoint(const std::string& endpoint);

  // ---- link: remote-control access
  void request_remote_control();
  void start_control_state_monitor();
  void stop_control_state_monitor();
  void handle_control_revoked(const std::string& expected_token);
  void handle_accessibility_unavailable();
  void handle_accessibility_available();
  void release_control_access(bool notify_server = true, bool synchronous = false);

  // ---- link: control commands
  void send_control(const std::string& path);

  // ---- stream: session and reader
  void start();
  void stop();
  void force_close_stream_connection();
  void clear_screen();
  void read_stream(std::shared_ptr<stream::StreamReaderThread> self, std::string url);
  // The steps of read_stream once the stream is open: the final status that
  // the body's end gives (empty for the plain end, or when told to stop),
  // and the decoding of each image cut from it (false when told to stop).
  std::string read_stream_body(const std::shared_ptr<stream::StreamReaderThread>& self, link::StreamResponse& body);
  bool decode_cut_frames(const std::shared_ptr<stream::StreamReaderThread>& self, stream::CutFrameQueue& cut_frames);
  // The receiving thread of a stream: cuts the body into images for the
  // reader until the body ends, fails or the reader stops.
  void receive_stream_frames(const stream::StreamReaderThread& self, link::StreamResponse& body,
                             stream::CutFrameQueue& frames);
  void stream_ended_ui(std::shared_ptr<stream::StreamReaderThread> self, std::string final_status);

  // ---- stream: frame display and point mapping
  // A frame's header is read: take a slot and begin its resample while its
  // rows decode. False when the reader should stop.
  bool begin_frame(const std::shared_ptr<stream::StreamReaderThread>& self, const imaging::RgbImage& frame);
  // The frame begun has decoded.
  void show_frame(const std::shared_ptr<stream::StreamReaderThread>& self);
  // Hands the rows of the frame in hand that are resampled so far to the
  // main thread.
  void post_resampled_rows(const std::shared_ptr<stream::StreamReaderThread>& self);
  // Main thread: rows [0, rows) of frame into back_photo.
  void fill_back_photo(const stream::DisplayFrame& frame, int rows);
  // Main thread: both photos and their hidden labels go.
  void release_photos();
  void update_ui(const std::shared_ptr<stream::StreamReaderThread>& self, std::shared_ptr<stream::DisplayFrame> frame);
  // Main thread: the label is now label_w x label_h pixels; Tk centres the
  // picture shown afresh, and the display box follows it.
  void recentre_display_box(int label_w, int label_h);
  std::pair<int, int> event_to_video_coords(const tk::Event& event);
  std::optional<ScreenRatio> event_to_ratio(int x, int y) const;
  std::optional<ScreenRatio> event_to_ratio_clamped(int x, int y) const;

  // ---- stream: pointer gestures (the handlers consume nothing)
  tk::Flow on_mouse_down(const tk::Event& event);
  tk::Flow on_mouse_drag(const tk::Event& event);
  tk::Flow on_mouse_up_global(const tk::Event& event);
  void cancel_long_press_timer() noexcept;
  void fire_long_press_if_still_held();

  // ---- stream: key handling and text batching
  tk::Flow on_key_press(const tk::Event& event);
  tk::Flow on_key_release(const tk::Event& event);
  // Main thread only (it asks the toolkit's display).
  bool is_windows_virtual_key_down(int virtual_key) noexcept;
  void schedule_keyboard_text(const std::string& text);
  void flush_keyboard_text_buffer();
  void clear_keyboard_text_buffer() noexcept;

  // ---- stream: keyboard command queue and worker
  void queue_keyboard_control(const std::string& path);
  void start_keyboard_command_worker();
  void stop_keyboard_command_worker() noexcept;
  void keyboard_command_worker();

  // ---- transfer: file monitor and manifest
  void start_file_monitor();
  void stop_file_monitor() noexcept;
  void file_monitor_worker(std::shared_ptr<Event> monitor_stop);
  // The optional stop event ends a wait for the main thread early.
  bool validate_file_transfer_connection(const Event* monitor_stop = nullptr);
  void check_manifest_and_download(const Event* monitor_stop = nullptr);

  // ---- transfer: downloads and completion
  void download_manifest_files(const std::string& base, const std::string& control_token,
                               const std::string& transfer_id, const std::string& transfer_token,
                               const nlohmann::json& files, const std::shared_ptr<Event>& cancel_event);
  // One attempt; returns the final path the file now has (the next free name
  // when final_path was taken meanwhile). Throws on every failure.
  std::filesystem::path download_one_file(const std::string& url, const std::filesystem::path& part_path,
                                          const std::filesystem::path& final_path, const std::string& display_name,
                                          std::size_t file_index, std::size_t file_count,
                                          const std::optional<nlohmann::json>& expected_size,
                                          const std::shared_ptr<Event>& cancel_event);
  static bool is_android_cancel_error(const std::exception* error);
  void restore_connected_status_after_cancel() noexcept;
  // Main thread: "Connected" again, while the cancel notice still shows.
  void restore() noexcept;

  // ---- transfer: download names and sizes
  static std::string sanitize_windows_filename(std::optional<std::string_view> name);
  std::filesystem::path make_duplicate_safe_path(std::optional<std::string_view> name) const;
  void open_download_folder();
  static std::string format_bytes(double value);

  // ---- thread-safe accessors of shared fields
  std::string get_control_token() const;
  void set_control_token(const std::string& token);
  std::string get_pinned_tls_fingerprint() const;
  std::shared_ptr<link::TlsThreadState> get_tls_thread_state() const;
  // The current stream reader thread, or none.
  std::shared_ptr<stream::StreamReaderThread> current_stream_reader() const;
  bool is_current_stream_reader(const stream::StreamReaderThread* reader) const;

 private:
  tk::App& app_;
  std::shared_ptr<tk::PostQueue> post_queue_;
  // Counts openings of the mirror window, so that work queued for a closed
  // window can tell it from a reopened one under the same path.
  int mirror_serial_ = 0;
  FullscreenStandIn fullscreen_stand_in_;
  std::optional<bool> read_mirror_fullscreen();
  void request_mirror_fullscreen(bool on);
  // The steps of create_mirror_window for a new window.
  std::string open_mirror_toplevel();
  std::string build_video_label(const std::string& win);
  void bind_mirror_input(const std::string& win, const std::string& label);
  void follow_mirror_configuration(const std::string& win, const std::string& label);
  void focus_mirror_window_soon(int serial);
  int notice_serial_ = 0;
  void close_notice(const std::string& popup);

 public:
  // ---- fields, in the order in which the constructor first sets them
  std::string root = ".";
  std::filesystem::path window_icon_path;
  int controller_w = 380;
  int controller_h = 575;
  int controller_current_h = 575;
  int controller_x = 40;
  int controller_y = 40;
  std::optional<int> status_base_reqheight;
  int mirror_w = 520;
  int mirror_h = 900;
  int window_gap = 20;

  std::atomic<bool> running{false};
  // thread, session and response are shared with stream reader threads and
  // guarded by stream_mutex.
  std::shared_ptr<stream::StreamReaderThread> thread;
  std::shared_ptr<link::StreamResponse> response;
  std::shared_ptr<link::PinnedSession> session;
  mutable std::mutex stream_mutex;

  tk::TextVar device_ip_var;
  tk::TextVar session_pin_var;
  tk::TextVar url_var;
  tk::TextVar control_url_var;

  // control_token, pinned_tls_fingerprint and tls_thread_state are replaced
  // on the main thread and read by workers: always through link_mutex.
  std::string control_token;
  std::string pinned_tls_fingerprint;
  std::shared_ptr<link::TlsThreadState> tls_thread_state;
  mutable std::mutex link_mutex;
  std::filesystem::path tls_trust_file;
  std::set<std::string> trusted_tls_fingerprints;

  std::atomic<bool> control_request_running{false};
  // The current monitor's alive flag (false once its loop has ended), or none.
  std::shared_ptr<std::atomic<bool>> control_monitor_thread;
  std::shared_ptr<Event> control_monitor_stop;
  double control_poll_interval_sec = 1.0;
  std::atomic<bool> accessibility_available{true};
  std::optional<std::string> auto_notice_popup;

  std::shared_ptr<BoundedQueue<KeyboardCommand>> keyboard_command_queue;
  std::shared_ptr<Event> keyboard_command_stop;
  std::shared_ptr<std::atomic<bool>> keyboard_command_thread;  // alive flag of the worker
  std::string keyboard_text_buffer;
  std::optional<std::string> keyboard_text_flush_after_id;
  int keyboard_text_batch_ms = 90;
  // The modifier keys as of the key event being handled, for Return's rule.
  platform::KeyEventState key_event_modifiers;
  unsigned int key_event_state = 0;

  std::filesystem::path download_dir;
  std::shared_ptr<std::atomic<bool>> file_monitor_thread;
  std::shared_ptr<Event> file_monitor_stop;
  std::shared_ptr<Event> file_transfer_cancel;
  std::mutex file_transfer_cancel_mutex;
  std::atomic<bool> file_transfer_busy{false};
  // Read and written under file_transfer_cancel_mutex.
  std::optional<std::string> last_completed_transfer_id;
  // When the transfer that failed last may be taken again; under
  // file_transfer_cancel_mutex, which also guards the cancel that tells a
  // failure from a Stop.
  transfer::RetakePause file_transfer_retake;
  // Every file saved in this run, so that a transfer offered again saves none
  // of them twice.
  transfer::SavedDownloads saved_downloads;
  double file_poll_interval_sec = 1.5;

  tk::Photo current_photo;  // empty when none
  // The photo that takes the next frame's rows while current_photo shows.
  // Each photo has a hidden label of its own, which keeps Tk's copy for the
  // screen up to date as rows arrive, so that showing it costs no more than
  // switching the video label over.
  tk::Photo back_photo;
  std::string current_photo_holder, back_photo_holder;
  std::uint64_t back_photo_frame = 0;  // the frame whose rows it holds
  int back_photo_rows = 0;             // how many, from the top
  int photo_holders_made = 0;
  DisplayBox last_display_box;
  bool mouse_down = false;
  int down_x = 0, down_y = 0;
  int last_drag_x = 0, last_drag_y = 0;
  double down_time = 0.0;
  bool drag_started = false;
  std::optional<std::string> long_press_after_id;
  bool long_press_sent = false;
  int long_press_trigger_ms = 500;
  int long_press_gesture_ms = 700;

  tk::TextVar status_var;
  std::optional<std::string> mirror_window;
  std::optional<std::string> label_video;
  bool mirror_fullscreen = false;
  bool pair_raise_pending = false;
  bool pair_raise_busy = false;

  // Widgets built by build_controller_ui (Tk path names).
  std::string panel;
  std::string entry_device_ip;
  std::string entry_pin;
  std::string entry_url;
  std::string btn_start;
  std::string btn_stop;
  std::string btn_request_control;
  std::string label_status;

  // ---- implementation state that is not one of the viewer's named fields
  // The video label's size as the main thread last saw it; read by the
  // stream reader thread (packed: width << 32 | height).
  std::atomic<uint64_t> label_size_for_reader{0};
  // Seams for tests: the stream's read time-out in seconds.
  double stream_read_timeout_sec = 10.0;
  // Seam for benchmarks: the threads that share a frame's resample (0: as
  // many as the CPUs allow), taken at Start.
  int stream_frame_threads = 0;
  // Seam for tests: how long an access request waits for the phone's user,
  // in seconds.
  double control_request_read_timeout_sec = 35.0;
  // The body of the download that runs now, so that Stop ends a read that
  // waits for a silent phone; under file_transfer_cancel_mutex.
  std::shared_ptr<link::StreamResponse> file_download_response;
  // Seam for tests: a download's read time-out in seconds.
  double file_download_read_timeout_sec = 60.0;
  // Seam for tests: runs on a stream reader thread once its session exists,
  // before the session is published and the request goes out.
  std::function<void(const stream::StreamReaderThread&)> before_stream_request;

  // The viewer's worker threads; teardown waits for them.
  WorkerGroup workers;
};

}  // namespace velquora
