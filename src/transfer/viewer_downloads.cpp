// Downloads and completion: every file of a transfer into its part file,
// two attempts each, then the phone's confirmation.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "link/http_client.h"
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

std::runtime_error errno_error(const std::string& what, int error) {
  return std::runtime_error(what + ": " + std::strerror(error));
}

// Closes the descriptor on every path out of the download.
struct FileDescriptor {
  int fd = -1;
  ~FileDescriptor() {
    if (fd >= 0) ::close(fd);
  }
  void close_checked(const fs::path& path) {
    const int f = fd;
    fd = -1;
    if (::close(f) != 0) throw errno_error("cannot write the part file in " + path.parent_path().string(), errno);
  }
};

void write_all(int fd, std::string_view bytes, const fs::path& path) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw errno_error("cannot write the part file in " + path.parent_path().string(), errno);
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

}  // namespace

bool RemoteMirrorViewer::is_android_cancel_error(const std::exception* error) {
  return transfer::is_android_cancel_text(error ? error->what() : "");
}

fs::path RemoteMirrorViewer::download_one_file(const std::string& url, const fs::path& part_path,
                                               const fs::path& final_path, const std::string& display_name,
                                               std::size_t file_index, std::size_t file_count,
                                               const std::optional<nlohmann::json>& expected_size,
                                               const std::shared_ptr<Event>& cancel_event) {
  auto stopped = [&] { return (cancel_event && cancel_event->is_set()) || !running; };

  link::RequestOptions options;
  options.headers = {{"Cache-Control", "no-cache"}, {"Connection", "close"}};
  options.timeout(5.0, file_download_read_timeout_sec);
  options.stream = true;
  // What is counted and written is the file itself, not its transfer coding.
  options.decode_content = true;
  link::Response reply = secure_get(url, options);
  // Released on every path; while it runs, Stop may close it from the main
  // thread to end a read that waits.
  struct Release {
    RemoteMirrorViewer& viewer;
    link::Response& reply;
    ~Release() {
      {
        std::lock_guard lock(viewer.file_transfer_cancel_mutex);
        if (viewer.file_download_response == reply.stream) viewer.file_download_response.reset();
      }
      reply.close();
    }
  } release{*this, reply};
  {
    std::lock_guard lock(file_transfer_cancel_mutex);
    file_download_response = reply.stream;
  }
  if (!reply.stream) throw std::runtime_error("the reply has no body");
  if (stopped()) reply.close();

  if (reply.status != 200)
    throw std::runtime_error(transfer::http_failure_text(reply.status, refusal_text(*reply.stream)));

  std::optional<std::int64_t> total_size;
  if (expected_size) {
    total_size = transfer::size_as_integer(*expected_size);
  } else if (const auto length = reply.header("Content-Length"); length && !length->empty()) {
    total_size = transfer::content_length_value(*length);
  }

  // Never through a link someone put there, never over an existing file:
  // the attempts removed the part file just before.
  FileDescriptor out;
  out.fd = ::open(part_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (out.fd < 0) throw errno_error("cannot create the part file in " + part_path.parent_path().string(), errno);

  std::uint64_t total_written = 0;
  ProgressPoster progress(*this);
  for (;;) {
    if (stopped()) throw std::runtime_error("transfer cancelled");
    const std::string_view chunk = reply.stream->read_chunk(kChunkBytes);
    if (chunk.empty()) break;
    if (stopped()) throw std::runtime_error("transfer cancelled");
    write_all(out.fd, chunk, part_path);
    total_written += chunk.size();
    progress.report(transfer::progress_text(file_index, file_count, display_name, total_written, total_size));
  }
  // On the disk before it takes its final name: "Downloaded" never stands
  // for a file that a power cut can still empty.
  if (const std::error_code ec = platform::sync_file(out.fd)) {
    throw std::runtime_error("cannot write " + part_path.string() + ": " + ec.message());
  }
  if (auto mismatch = transfer::size_mismatch(expected_size, total_written)) throw std::runtime_error(*mismatch);
  // Whatever took the part file's name meanwhile (a link, another file)
  // holds other bytes than these: it never takes the final name.
  if (!platform::names_file(part_path, out.fd))
    throw std::runtime_error("cannot move " + part_path.string() + ": it was replaced while being written");
  out.close_checked(part_path);

  // The name was free when chosen; a file that appeared there since is
  // someone else's and stays: the download takes the next free name.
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

void RemoteMirrorViewer::download_manifest_files(const std::string& base, const std::string& control_token,
                                                 const std::string& transfer_id, const std::string& transfer_token,
                                                 const nlohmann::json& files,
                                                 const std::shared_ptr<Event>& cancel_event) {
  auto stopped = [&] { return (cancel_event && cancel_event->is_set()) || !running; };

  std::error_code ec;
  fs::create_directories(download_dir, ec);
  if (ec) {
    set_status("File Transfer: cannot create " + download_dir.string() + ": " + ec.message());
    return;
  }
  if (!files.is_array()) throw std::invalid_argument("the manifest's files are not a list");

  const std::size_t file_count = files.size();
  std::vector<fs::path> downloaded;
  for (std::size_t index = 1; index <= file_count; ++index) {
    if (stopped()) return;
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
    fs::path final_path;
    try {
      final_path = make_duplicate_safe_path(entry.display_name);
    } catch (const std::exception& e) {
      // No name can be chosen: the user learns why, as for a failed file.
      set_status("File Transfer failed: " + entry.display_name + " \xE2\x80\x94 " + e.what());
      return;
    }
    const fs::path part_path = transfer::part_path_for(final_path);
    const std::string url = transfer::download_url(base, control_token, transfer_id, transfer_token, entry.file_id);

    std::optional<fs::path> saved;
    std::string last_error;
    bool phone_cancelled = false;
    for (int attempt = 1; attempt <= 2; ++attempt) {
      try {
        std::error_code gone;
        fs::remove(part_path, gone);
        // A name too long to exist leaves nothing to remove.
        if (gone && gone != std::errc::filename_too_long)
          throw std::runtime_error("cannot remove " + part_path.string() + ": " + gone.message());
        saved = download_one_file(url, part_path, final_path, entry.display_name, index, file_count,
                                  entry.expected_size, cancel_event);
        break;
      } catch (const std::exception& e) {
        // Error texts name the request without its query: it holds tokens.
        last_error = transfer::without_url_query(e.what(), url);
      } catch (...) {
        last_error = "unknown error";
      }
      std::error_code ignored;
      fs::remove(part_path, ignored);
      if (stopped()) return;
      if (transfer::is_android_cancel_text(last_error)) {
        phone_cancelled = true;
        break;
      }
      if (attempt == 1) {
        set_status("Retrying " + std::to_string(index) + "/" + std::to_string(file_count) + ": " + entry.display_name);
        std::this_thread::sleep_for(kRetryPause);
      }
    }
    if (saved) {
      saved_downloads.remember(transfer_id, transfer_token, entry.file_id, *saved);
      downloaded.push_back(*saved);
      continue;
    }
    if (phone_cancelled) {
      set_status(kCancelNotice);
      restore_connected_status_after_cancel();
    } else {
      set_status("File Transfer failed: " + entry.display_name + " \xE2\x80\x94 " + last_error);
    }
    return;
  }

  if (stopped()) return;
  const std::string url = transfer::completion_url(base, control_token, transfer_id, transfer_token);
  try {
    link::RequestOptions options;
    options.headers = {{"Connection", "close"}};
    options.timeout(3.0, 10.0);
    const link::Response reply = secure_get(url, options);
    if (!transfer::completion_confirmed(reply.status, reply.text)) {
      set_status("Files downloaded, but Android transfer cleanup was not confirmed.");
      return;
    }
  } catch (const std::exception& e) {
    set_status("Files downloaded, but transfer cleanup failed: " + transfer::without_url_query(e.what(), url));
    return;
  }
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
