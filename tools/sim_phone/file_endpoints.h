// The simulated phone's file transfer: "/file/manifest", "/file/download"
// and "/file/complete" on port 8081, by a script of one offered transfer with
// faults per file, and a record of every request.
//
//   auto files = install_file_endpoints(phone, book, FileTransferScript{
//       .transfer_id = 42, .files = {{.id = "a", .name = "report.pdf", .content = "..."}}});
//   ... files->attempts("a"), files->completions() ...
//
// Every endpoint wants the Control Token that the TokenBook holds (403
// otherwise, which the viewer reads as a revoke); the download and the
// completion also want the transfer's id and token, and answer a wrong or
// cancelled one with 403 "Invalid or expired file transfer token".
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sim_phone.h"
#include "token_book.h"

namespace velquora::sim {

inline constexpr std::string_view kCancelReply = "Invalid or expired file transfer token";

// What goes wrong with one file's download, attempt by attempt.
struct FileFault {
  // The first this many attempts get 500.
  int fail_first = 0;
  // The user cancels on the phone when this file is asked for: every attempt
  // gets 403 with kCancelReply, and the transfer is offered no more.
  bool cancelled = false;
  // Every attempt gets this status with this body.
  std::optional<int> refuse_status{};
  std::string refuse_body = "Forbidden";
  // The body breaks off after this many bytes although the head announced
  // them all; the connection is then closed.
  std::optional<std::uint64_t> cut_after_bytes{};
  // After this many body bytes the phone falls silent and keeps the
  // connection.
  std::optional<std::uint64_t> stall_after_bytes{};
  // Chunked transfer encoding (no Content-Length).
  bool chunked = false;
  // The body goes out gzip-coded ("Content-Encoding: gzip"), whatever the
  // request accepts.
  bool gzip = false;
  // A slow body: pieces of this size with a pause between them.
  std::size_t piece_bytes = 0;
  double piece_interval_sec = 0;
  // Runs on the phone's connection thread, on every attempt, just before
  // the piece that completes the body is sent: a latch for what a test
  // does while the viewer still waits for the end.
  std::function<void()> before_last_piece{};
};

// One file of the offered transfer.
struct OfferedFile {
  // The manifest's `id` as sent (integer or string); none leaves the key out.
  std::optional<nlohmann::json> id{};
  // The manifest's `name`; none leaves the key out.
  std::optional<std::string> name{};
  // The body. When pattern_bytes is set instead, the body is that many bytes
  // of pattern_byte (no memory held for it).
  std::string content{};
  std::optional<std::uint64_t> pattern_bytes{};
  // The manifest's `sizeBytes`: the true size unless size_bytes says
  // otherwise (a lie, a text, null); announce_size = false leaves it out.
  bool announce_size = true;
  std::optional<nlohmann::json> size_bytes{};
  FileFault fault{};
  // Sent in the manifest instead of the entry built from the fields above
  // (an element that is not an object, say).
  std::optional<nlohmann::json> manifest_entry{};

  std::uint64_t body_size() const { return pattern_bytes ? *pattern_bytes : content.size(); }
};

// The byte at that offset of a pattern body.
std::uint8_t pattern_byte(std::uint64_t offset) noexcept;
// Writes pattern bytes [offset, offset + out.size()).
void fill_pattern(std::uint64_t offset, char* out, std::size_t n) noexcept;

struct FileTransferScript {
  // The manifest's `transferId` (integer or string) and `transferToken`.
  nlohmann::json transfer_id = 42;
  std::string transfer_token = "tt/+=9";
  std::vector<OfferedFile> files{};
  // Offer the transfer again after a confirmed completion (a phone that
  // keeps it in its manifest); by default it is then gone.
  bool offer_after_completion = false;
  // Offer the transfer in at most this many manifest replies (a phone that
  // drops a transfer that failed).
  std::optional<int> max_offers{};
  // The completion reply.
  int completion_status = 200;
  std::string completion_body = "OK FILE TRANSFER COMPLETE";
  // Replaces the manifest reply (status and body) when set.
  std::optional<int> manifest_status{};
  std::optional<std::string> manifest_body{};
  // The manifest reply goes out chunked, without a Content-Length.
  bool manifest_chunked = false;
};

struct DownloadAttempt {
  std::chrono::steady_clock::time_point at{};  // when the request arrived
  std::string file_id;                         // the query value `id`
  std::string transfer, token, control_token;
  std::string raw_query;
  int status = 0;
  std::uint64_t bytes_sent = 0;
  bool body_complete = false;
  std::chrono::steady_clock::time_point finished_at{};  // the last body byte handed to the socket
};

struct CompletionRequest {
  std::chrono::steady_clock::time_point at{};
  std::string transfer, token, control_token;
  std::string raw_query;
  int status = 0;
};

class FileEndpoints {
 public:
  FileEndpoints(std::shared_ptr<TokenBook> book, FileTransferScript script);

  // A new transfer (or the same one changed) from the next request on.
  void set_script(FileTransferScript script);
  // The user cancels on the phone: downloads and the completion get 403
  // kCancelReply, and the manifest offers nothing.
  void cancel_transfer();

  std::vector<DownloadAttempt> attempts() const;
  std::vector<DownloadAttempt> attempts(std::string_view file_id) const;
  std::vector<CompletionRequest> completions() const;
  int manifest_requests() const;
  // The manifest replies that offered the transfer.
  int offers() const;

  // Handlers (run on the phone's connection threads).
  void on_manifest(const Request& req, Connection& c);
  void on_download(const Request& req, Connection& c);
  void on_complete(const Request& req, Connection& c);

 private:
  nlohmann::json manifest_json() const;             // mutex_ held
  bool transfer_matches(const Request& req) const;  // mutex_ held

  mutable std::mutex mutex_;
  std::shared_ptr<TokenBook> book_;
  FileTransferScript script_;
  bool completed_ = false;
  bool cancelled_ = false;
  int script_offers_ = 0;
  std::map<std::string, int> attempt_counts_;
  std::vector<DownloadAttempt> attempts_;
  std::vector<CompletionRequest> completions_;
  int manifest_requests_ = 0;
  int offers_ = 0;
};

// Serves the three endpoints on the phone's port 8081 by the script.
std::shared_ptr<FileEndpoints> install_file_endpoints(SimPhone& phone, std::shared_ptr<TokenBook> book,
                                                      FileTransferScript script);

// A transfer of three small files (a text, a 2 MiB pattern image and a
// slow 8 MiB pattern file) for a person to watch arrive.
FileTransferScript demo_file_transfer();

}  // namespace velquora::sim
