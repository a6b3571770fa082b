// The file monitor: polls the phone's transfer manifest while remote control
// is granted and runs each offered transfer.
#include <chrono>
#include <exception>
#include <mutex>
#include <nlohmann/json.hpp>

#include "link/connection_inputs.h"
#include "link/control_rules.h"
#include "link/http_client.h"
#include "platform/platform.h"
#include "shell/remote_mirror_viewer.h"
#include "transfer/transfer_rules.h"

namespace velquora {

namespace {

// The longest the monitor waits for the main thread to read the fields; a
// main thread that is merely busy answers well within it.
constexpr auto kMainThreadWaitLimit = std::chrono::seconds(10);
constexpr auto kMainThreadWaitSlice = std::chrono::milliseconds(50);

struct ConnectionFields {
  std::string device_ip;
  std::string session_pin;
  std::string control_url;
};

// The connection fields, rebuilt and read by the main thread, which owns
// the toolkit variables. None when the main thread is gone, shutting down
// or does not answer, when the stream stops or when stop is set meanwhile.
std::optional<ConnectionFields> read_connection_fields(RemoteMirrorViewer& viewer, const Event* stop) {
  struct Answer {
    Event done;
    ConnectionFields fields;
  };
  auto answer = std::make_shared<Answer>();
  const bool posted = viewer.post([&viewer, answer] {
    viewer.update_connection_urls();
    answer->fields.device_ip = link::trim_unicode(viewer.device_ip_var.get());
    answer->fields.session_pin = link::trim_unicode(viewer.session_pin_var.get());
    answer->fields.control_url = viewer.control_url_var.get();
    answer->done.set();
  });
  if (!posted) return std::nullopt;
  const auto queue = viewer.app().shared_queue();
  const auto give_up = std::chrono::steady_clock::now() + kMainThreadWaitLimit;
  while (!answer->done.wait_for(kMainThreadWaitSlice)) {
    if ((stop && stop->is_set()) || !viewer.running || !queue || queue->closed() ||
        std::chrono::steady_clock::now() >= give_up)
      return std::nullopt;
  }
  return answer->fields;
}

}  // namespace

void RemoteMirrorViewer::start_file_monitor() {
  stop_file_monitor();
  auto monitor_stop = std::make_shared<Event>();
  file_monitor_stop = monitor_stop;
  auto alive = std::make_shared<std::atomic<bool>>(true);
  try {
    start_worker("VelquoraFileMonitor", [this, monitor_stop, alive] {
      file_monitor_worker(monitor_stop);
      *alive = false;
    });
    file_monitor_thread = alive;
  } catch (const std::exception&) {
    // No thread to be had: this Start runs without automatic downloads.
    file_monitor_thread.reset();
  }
}

void RemoteMirrorViewer::stop_file_monitor() noexcept {
  try {
    if (file_monitor_stop) file_monitor_stop->set();
  } catch (...) {
  }
  try {
    std::lock_guard lock(file_transfer_cancel_mutex);
    if (file_transfer_cancel) file_transfer_cancel->set();
    // A download waiting for a silent phone ends now, not at its time-out.
    if (file_download_response) file_download_response->close();
    // The next Start takes a transfer that failed at once.
    file_transfer_retake.reset();
  } catch (...) {
  }
  file_monitor_thread.reset();
}

void RemoteMirrorViewer::file_monitor_worker(std::shared_ptr<Event> monitor_stop) {
  const std::chrono::duration<double> interval(file_poll_interval_sec);
  while (!monitor_stop->is_set()) {
    if (running && !file_transfer_busy) {
      try {
        check_manifest_and_download(monitor_stop.get());
      } catch (...) {
        // The next check comes after the interval.
      }
    }
    monitor_stop->wait_for(interval);
  }
}

bool RemoteMirrorViewer::validate_file_transfer_connection(const Event* monitor_stop) {
  const std::optional<ConnectionFields> fields = read_connection_fields(*this, monitor_stop);
  if (!fields) return false;
  if (auto problem = transfer::connection_fields_problem(fields->device_ip, fields->session_pin)) {
    set_status(*problem);
    return false;
  }
  return !get_control_token().empty();
}

void RemoteMirrorViewer::check_manifest_and_download(const Event* monitor_stop) {
  // One visit to the main thread serves the test and the base URL.
  const std::optional<ConnectionFields> fields = read_connection_fields(*this, monitor_stop);
  if (!fields) return;
  if (auto problem = transfer::connection_fields_problem(fields->device_ip, fields->session_pin)) {
    set_status(*problem);
    return;
  }
  const std::string token = get_control_token();
  if (token.empty()) return;
  const std::string base = link::control_base(fields->control_url);

  // Declared before the reply, so that it runs once the body and the list
  // read from it are freed.
  struct FreeAfterLargeReply {
    bool large = false;
    ~FreeAfterLargeReply() {
      if (large) platform::return_free_memory();
    }
  } free_after;
  link::Response reply;
  try {
    link::RequestOptions options;
    options.headers = {{"Cache-Control", "no-cache"}, {"Connection", "close"}};
    options.timeout(3.0, 8.0);
    options.max_body_bytes = transfer::kManifestReplyLimit;
    reply = secure_get(transfer::manifest_url(base, token), options);
    free_after.large = reply.text.size() > link::kControlReplyLimit;
  } catch (...) {
    return;
  }
  if (reply.status == 403) {
    // The handler drops the revoke when this token is no longer current.
    post([this, token] { handle_control_revoked(token); });
    return;
  }
  if (reply.status != 200) return;
  std::optional<transfer::OfferedTransfer> offer = transfer::read_manifest(reply.text);
  // The body of a large album is not kept through the downloads.
  std::string().swap(reply.text);
  if (!offer) return;
  {
    std::lock_guard lock(file_transfer_cancel_mutex);
    if (last_completed_transfer_id == offer->transfer_id) return;
    // A transfer that failed waits out its pause; the checks go on meanwhile.
    if (!file_transfer_retake.may_take(offer->transfer_id, offer->transfer_token, std::chrono::steady_clock::now()))
      return;
  }
  bool idle = false;
  if (!file_transfer_busy.compare_exchange_strong(idle, true)) return;

  auto cancel_event = std::make_shared<Event>();
  {
    std::lock_guard lock(file_transfer_cancel_mutex);
    file_transfer_cancel = cancel_event;
  }
  // A Stop that came while the manifest was on its way cancels at once.
  if (monitor_stop && monitor_stop->is_set()) cancel_event->set();
  struct Idle {
    RemoteMirrorViewer& viewer;
    const std::shared_ptr<Event>& event;
    const transfer::OfferedTransfer& offer;
    ~Idle() {
      {
        std::lock_guard lock(viewer.file_transfer_cancel_mutex);
        // Under the lock with which Stop sets the event: a transfer that
        // Stop, a revoke or the stream's end cut short did not fail.
        try {
          if (viewer.last_completed_transfer_id == offer.transfer_id) {
            viewer.file_transfer_retake.reset();
          } else if (!event->is_set() && viewer.running) {
            viewer.file_transfer_retake.failed(offer.transfer_id, offer.transfer_token,
                                               std::chrono::steady_clock::now());
          }
        } catch (...) {
          // No memory for the ids: taken again at the next check.
        }
        if (viewer.file_transfer_cancel == event) viewer.file_transfer_cancel.reset();
      }
      viewer.file_transfer_busy = false;
    }
  } idle_again{*this, cancel_event, *offer};
  download_manifest_files(base, token, offer->transfer_id, offer->transfer_token, offer->files, cancel_event);
}

}  // namespace velquora
