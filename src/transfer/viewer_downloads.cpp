// Downloads and completion: every file of a transfer into its part file,
// two attempts each, then the phone's confirmation.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "link/http_client.h"
#include "platform/fd.h"
#include "platform/file_moves.h"
#include "platform/files.h"
#include "shell/remote_mirror_viewer.h"
#include "transfer/download_names.h"
#include "transfer/transfer_rules.h"

namespace velquora {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kChunkBytes = 65536;
// Only the first 160 characters of a refused reply are shown; more than this
// is never read.
constexpr std::size_t kRefusalBodyLimit = 64 * 1024;
constexpr auto kRetryPause = std::chrono::milliseconds(700);
constexpr int kRestoreDelayMs = 2500;
// Collisions at the final name tolerated before the move gives up.
constexpr int kMoveTries = 64;

const char* const kCancelNotice = "File transfer cancelled on Android.";
// Between the file's name and the reason in a failure message.
const char* const kDash = " \xE2\x80\x94 ";

std::runtime_error errno_error(const std::string& what, int error) {
  return std::runtime_error(what + ": " + std::strerror(error));
}

std::string part_file_error(const fs::path& part_path) {
  return "cannot write the part file in " + part_path.parent_path().string();
}

void write_all(int fd, std::string_view bytes, const fs::path& path) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw errno_error(part_file_error(path), errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// The body of a refused reply, up to the limit.
std::string refusal_text(link::StreamResponse& body) {
  std::string text;
  while (text.size() < kRefusalBodyLimit) {
    const std::string_view chunk = body.read_chunk(kRefusalBodyLimit - text.size());
    if (chunk.empty()) break;
    text.append(chunk);
  }
  return text;
}

// Progress of one download on its way to the status label. Every chunk
// reports, but at most one progress text waits in the main thread's queue:
// a main thread slower than the chunks shows the latest text instead of
// falling behind by thousands of stale ones. Messages posted later still
// come after it, so the order of what is shown is kept.
class ProgressPoster {
 public:
  explicit ProgressPoster(RemoteMirrorViewer& viewer) : viewer_(viewer), slot_(std::make_shared<Slot>()) {}

  void report(std::string text) {
    bool post_now;
    {
      std::lock_guard lock(slot_->mutex);
      slot_->latest = std::move(text);
      post_now = !slot_->in_flight;
      slot_->in_flight = true;
    }
    if (!post_now) return;
    const bool posted = viewer_.post([viewer = &viewer_, slot = slot_] {
      std::string latest;
      {
        std::lock_guard lock(slot->mutex);
        latest = std::move(slot->latest);
        slot->in_flight = false;
      }
      viewer->apply_status(latest);
    });
    if (!posted) {
      std::lock_guard lock(slot_->mutex);
      slot_->in_flight = false;
    }
  }

 private:
  struct Slot {
    std::mutex mutex;
    std::string latest;
    bool in_flight = false;
  };
  RemoteMirrorViewer& viewer_;
  std::shared_ptr<Slot> slot_;
};

bool transfer_stopped(const RemoteMirrorViewer& viewer, const std::shared_ptr<Event>& cancel_event) {
  return (cancel_event && cancel_event->is_set()) || !viewer.running;
}

// ------------------------------------------------------------ one download

link::RequestOptions download_request_options(double read_timeout_sec) {
  link::RequestOptions options;
  options.headers = {{"Cache-Control", "no-cache"}, {"Connection", "close"}};
  options.timeout(5.0, read_timeout_sec);
  options.stream = true;
  // What is counted and written is the file itself, not its transfer coding.
  options.decode_content = true;
  return options;
}

// Released on every path; while it runs, Stop may close it from the main
// thread to end a read that waits.
class HeldReply {
 public:
  HeldReply(RemoteMirrorViewer& viewer, link::Response& reply) : viewer_(viewer), reply_(reply) {
    std::lock_guard lock(viewer_.file_transfer_cancel_mutex);
    viewer_.file_download_response = reply_.stream;
  }
  ~HeldReply() {
    {
      std::lock_guard lock(viewer_.file_transfer_cancel_mutex);
      if (viewer_.file_download_response == reply_.stream) viewer_.file_download_response.reset();
    }
    reply_.close();
  }
  HeldReply(const HeldReply&) = delete;
  HeldReply& operator=(const HeldReply&) = delete;

 private:
  RemoteMirrorViewer& viewer_;
  link::Response& reply_;
};

// The size the percentages refer to: the announced one whenever there is
// one, else the reply's "Content-Length".
std::optional<std::int64_t> progress_total(const std::optional<nlohmann::json>& expected_size,
                                           const link::Response& reply) {
  if (expected_size) return transfer::size_as_integer(*expected_size);
  if (const auto length = reply.header("Content-Length"); length && !length->empty())
    return transfer::content_length_value(*length);
  return std::nullopt;
}

// Never through a link someone put there, never over an existing file: the
// attempts removed the part file just before.
platform::Fd create_part_file(const fs::path& part_path) {
  platform::Fd out(::open(part_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!out) throw errno_error("cannot create the part file in " + part_path.parent_path().string(), errno);
  return out;
}

// Appends the body to the part file chunk by chunk; each chunk's count so
// far goes to written. The number of bytes written.
std::uint64_t write_body(link::StreamResponse& body, int fd, const fs::path& part_path,
                         const std::function<bool()>& stopped, const std::function<void(std::uint64_t)>& written) {
  std::uint64_t total_written = 0;
  for (;;) {
    if (stopped()) throw std::runtime_error("transfer cancelled");
    const std::string_view chunk = body.read_chunk(kChunkBytes);
    if (chunk.empty()) break;
    if (stopped()) throw std::runtime_error("transfer cancelled");
    write_all(fd, chunk, part_path);
    total_written += chunk.size();
    written(total_written);
  }
  return total_written;
}

// Checks the written part file and closes it; only then may it take the
// final name.
void finish_part_file(platform::Fd& out, const fs::path& part_path, const std::optional<nlohmann::json>& expected_size,
                      std::uint64_t total_written) {
  // On the disk before it takes its final name: "Downloaded" never stands
  // for a file that a power cut can still empty.
  if (const std::error_code ec = platform::sync_file(out.get())) {
    throw std::runtime_error("cannot write " + part_path.string() + ": " + ec.message());
  }
  if (auto mismatch = transfer::size_mismatch(expected_size, total_written)) throw std::runtime_error(*mismatch);
  // Whatever took the part file's name meanwhile (a link, another file)
  // holds other bytes than these: it never takes the final name.
  if (!platform::names_file(part_path, out.get()))
    throw std::runtime_error("cannot move " + part_path.string() + ": it was replaced while being written");
  if (const int error = out.close()) throw errno_error(part_file_error(part_path), error);
}

// The name was free when chosen; a file that appeared there since is
// someone else's and stays: the download takes the next free name.
fs::path move_into_place(const fs::path& part_path, const fs::path& final_path) {
  fs::path target = final_path;
  for (int tries = 0;; ++tries) {
    const std::error_code ec = platform::move_no_replace(part_path, target);
    if (!ec) break;
    if (ec != std::errc::file_exists || tries + 1 >= kMoveTries) {
      throw std::runtime_error("cannot move " + part_path.string() + " to " + target.string() + ": " + ec.message());
    }
    target = transfer::make_duplicate_safe_path(final_path.parent_path(), final_path.filename().string());
  }
  platform::sync_folder(target.parent_path());
  return target;
}

// ------------------------------------------------------------ one file's attempts

// A part file that is not there needs no removal, whatever unlink says: a
// read-only file system refuses even a name that does not exist.
void remove_stale_part_file(const fs::path& part_path) {
  std::error_code gone;
  if (fs::remove(part_path, gone) || !gone) return;
  std::error_code probe;
  // A name too long to exist leaves nothing to remove.
  if (!fs::exists(fs::symlink_status(part_path, probe)) &&
      (probe == std::errc::no_such_file_or_directory || probe == std::errc::filename_too_long))
    return;
  throw std::runtime_error("cannot remove " + part_path.string() + ": " + gone.message());
}

struct FileToDownload {
  const transfer::FileEntry& entry;
  std::size_t index;
  std::size_t file_count;
  std::string url;
  fs::path final_path;
  fs::path part_path;
};

// The file's final path and part file; reports when no name can be chosen.
std::optional<FileToDownload> choose_paths(RemoteMirrorViewer& viewer, const transfer::FileEntry& entry,
                                           std::size_t index, std::size_t file_count, std::string url) {
  fs::path final_path;
  try {
    final_path = viewer.make_duplicate_safe_path(entry.display_name);
  } catch (const std::exception& e) {
    // No name can be chosen: the user learns why, as for a failed file.
    viewer.set_status("File Transfer failed: " + entry.display_name + kDash + e.what());
    return std::nullopt;
  }
  return FileToDownload{
      .entry = entry,
      .index = index,
      .file_count = file_count,
      .url = std::move(url),
      .final_path = final_path,
      .part_path = transfer::part_path_for(final_path),
  };
}

struct AttemptsOutcome {
  enum class End { downloaded, stopped, phone_cancelled, failed } end = End::failed;
  fs::path saved;  // downloaded: where the file now is
  std::string last_error;
};

AttemptsOutcome run_attempts(RemoteMirrorViewer& viewer, const FileToDownload& file,
                             const std::shared_ptr<Event>& cancel_event) {
  AttemptsOutcome outcome;
  for (int attempt = 1; attempt <= 2; ++attempt) {
    try {
      remove_stale_part_file(file.part_path);
      outcome.saved = viewer.download_one_file(file.url, file.part_path, file.final_path, file.entry.display_name,
                                               file.index, file.file_count, file.entry.expected_size, cancel_event);
      outcome.end = AttemptsOutcome::End::downloaded;
      return outcome;
    } catch (const std::exception& e) {
      // Error texts name the request without its query: it holds tokens.
      outcome.last_error = transfer::without_url_query(e.what(), file.url);
    } catch (...) {
      outcome.last_error = "unknown error";
    }
    std::error_code ignored;
    fs::remove(file.part_path, ignored);
    if (transfer_stopped(viewer, cancel_event)) {
      outcome.end = AttemptsOutcome::End::stopped;
      return outcome;
    }
    if (transfer::is_android_cancel_text(outcome.last_error)) {
      outcome.end = AttemptsOutcome::End::phone_cancelled;
      return outcome;
    }
    if (attempt == 1) {
      viewer.set_status("Retrying " + std::to_string(file.index) + "/" + std::to_string(file.file_count) + ": " +
                        file.entry.display_name);
      std::this_thread::sleep_for(kRetryPause);
    }
  }
  return outcome;
}

// ------------------------------------------------------------ the transfer

bool create_download_folder(RemoteMirrorViewer& viewer) {
  std::error_code ec;
  fs::create_directories(viewer.download_dir, ec);
  if (!ec) return true;
  viewer.set_status("File Transfer: cannot create " + viewer.download_dir.string() + ": " + ec.message());
  return false;
}

// Whether the phone confirmed the end of the transfer; reports when not.
bool completion_confirmed_by_phone(RemoteMirrorViewer& viewer, const std::string& url) {
  try {
    link::RequestOptions options;
    options.headers = {{"Connection", "close"}};
    options.timeout(3.0, 10.0);
    const link::Response reply = viewer.secure_get(url, options);
    if (transfer::completion_confirmed(reply.status, reply.text)) return true;
    viewer.set_status("Files downloaded, but Android transfer cleanup was not confirmed.");
  } catch (const std::exception& e) {
    viewer.set_status("Files downloaded, but transfer cleanup failed: " + transfer::without_url_query(e.what(), url));
  }
  return false;
}

}  // namespace

bool RemoteMirrorViewer::is_android_cancel_error(const std::exception* error) {
  return transfer::is_android_cancel_text(error ? error->what() : "");
}

fs::path RemoteMirrorViewer::download_one_file(const std::string& url, const fs::path& part_path,
                                               const fs::path& final_path, const std::string& display_name,
                                               std::size_t file_index, std::size_t file_count,
                                               const std::optional<nlohmann::json>& expected_size,
                                               const std::shared_ptr<Event>& cancel_event) {
  const std::function<bool()> stopped = [&] { return transfer_stopped(*this, cancel_event); };

  link::Response reply = secure_get(url, download_request_options(file_download_read_timeout_sec));
  const HeldReply held(*this, reply);
  if (!reply.stream) throw std::runtime_error("the reply has no body");
  if (stopped()) reply.close();

  if (reply.status != 200)
    throw std::runtime_error(transfer::http_failure_text(reply.status, refusal_text(*reply.stream)));

  const std::optional<std::int64_t> total_size = progress_total(expected_size, reply);
  platform::Fd out = create_part_file(part_path);
  ProgressPoster progress(*this);
  const std::uint64_t total_written =
      write_body(*reply.stream, out.get(), part_path, stopped, [&](std::uint64_t written) {
        progress.report(transfer::progress_text(file_index, file_count, display_name, written, total_size));
      });
  finish_part_file(out, part_path, expected_size, total_written);
  return move_into_place(part_path, final_path);
}

void RemoteMirrorViewer::download_manifest_files(const std::string& base, const std::string& control_token,
                                                 const std::string& transfer_id, const std::string& transfer_token,
                                                 const nlohmann::json& files,
                                                 const std::shared_ptr<Event>& cancel_event) {
  if (!create_download_folder(*this)) return;
  if (!files.is_array()) throw std::invalid_argument("the manifest's files are not a list");

  const std::size_t file_count = files.size();
  std::vector<fs::path> downloaded;
  for (std::size_t index = 1; index <= file_count; ++index) {
    if (transfer_stopped(*this, cancel_event)) return;
    const transfer::FileEntry entry = transfer::read_file_entry(files[index - 1], index);
    if (entry.file_id.empty()) {
      set_status("File Transfer: file #" + std::to_string(index) + " has no file ID.");
      return;
    }
    // Saved in an earlier pass of this very transfer, which failed later on.
    if (std::optional<fs::path> earlier = saved_downloads.find(transfer_id, transfer_token, entry.file_id)) {
      downloaded.push_back(*earlier);
      continue;
    }
    const std::optional<FileToDownload> file =
        choose_paths(*this, entry, index, file_count,
                     transfer::download_url(base, control_token, transfer_id, transfer_token, entry.file_id));
    if (!file) return;
    const AttemptsOutcome outcome = run_attempts(*this, *file, cancel_event);
    switch (outcome.end) {
      case AttemptsOutcome::End::downloaded:
        saved_downloads.remember(transfer_id, transfer_token, entry.file_id, outcome.saved);
        downloaded.push_back(outcome.saved);
        continue;
      case AttemptsOutcome::End::stopped:
        return;
      case AttemptsOutcome::End::phone_cancelled:
        set_status(kCancelNotice);
        restore_connected_status_after_cancel();
        return;
      case AttemptsOutcome::End::failed:
        set_status("File Transfer failed: " + entry.display_name + kDash + outcome.last_error);
        return;
    }
  }

  if (transfer_stopped(*this, cancel_event)) return;
  if (!completion_confirmed_by_phone(*this, transfer::completion_url(base, control_token, transfer_id, transfer_token)))
    return;
  {
    std::lock_guard lock(file_transfer_cancel_mutex);
    last_completed_transfer_id = transfer_id;
  }
  set_status("Downloaded " + std::to_string(downloaded.size()) + " file(s) to " + download_dir.string());
}

void RemoteMirrorViewer::restore_connected_status_after_cancel() noexcept {
  post_delayed(kRestoreDelayMs, [this] { restore(); });
}

void RemoteMirrorViewer::restore() noexcept {
  try {
    // Written directly: "Connected" is no report of its own.
    if (running && status_var.get() == kCancelNotice) status_var.set("Connected");
  } catch (...) {
  }
}

}  // namespace velquora
