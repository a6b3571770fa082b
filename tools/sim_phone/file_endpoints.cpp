/*
 * Simulates the phone's side of a file transfer: a manifest that offers one scripted transfer,
 * per-file downloads with injectable faults, and a completion call. A shared `TokenBook` gates
 * every endpoint, and one mutex guards the script, the per-file attempt counters and the completed
 * and cancelled flags. Each request is recorded for later checks. A download decides its status
 * and copies the file while holding the lock, then streams the body outside it and updates its own
 * record as bytes go out. A successful completion, or a cancel, stops the manifest from offering
 * the transfer. Pattern bodies are generated from one fixed block of noise rather than stored.
 */
#include "file_endpoints.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

#include "link/http_client.h"

namespace velquora::sim {

namespace {

// A fixed block of noise of an odd size, repeated: pattern bodies then never
// line up with chunk sizes, and cost no memory beyond the block.
constexpr std::size_t kBlockSize = (1u << 20) + 7;

const std::vector<char>& pattern_block() {
  // A fixed-seed xorshift generator fills the block, so every run produces the same bytes. A
  // receiver can therefore check any received byte against `pattern_byte`.
  static const std::vector<char> block = [] {
    std::vector<char> b(kBlockSize);
    std::uint64_t x = 0x9E3779B97F4A7C15ull;
    for (char& c : b) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      c = static_cast<char>(x >> 24);
    }
    return b;
  }();
  return block;
}

// One gzip member holding bytes.
std::string gzip_coded(const std::string& bytes) {
  z_stream z{};
  // 15 + 16: a gzip header and trailer around the deflate data.
  if (deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) return {};
  // `deflateBound` sizes the output for the worst case, so a single `Z_FINISH` call can finish the
  // stream. Any failure yields an empty string.
  std::string out(deflateBound(&z, static_cast<uLong>(bytes.size())), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  z.avail_in = static_cast<uInt>(bytes.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int done = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return done == Z_STREAM_END ? out : std::string();
}

// String ids compare by their text without JSON quotes, while others compare by their dump.
// `transfer_id` 42 and "42" both match the query value "42".
std::string text_of(const nlohmann::json& v) {
  if (v.is_string()) return v.get<std::string>();
  return v.dump();
}

}  // namespace

std::uint8_t pattern_byte(std::uint64_t offset) noexcept {
  // The pattern repeats every `kBlockSize` bytes, so any 64-bit offset maps into the block.
  return static_cast<std::uint8_t>(pattern_block()[offset % kBlockSize]);
}

void fill_pattern(std::uint64_t offset, char* out, std::size_t n) noexcept {
  const std::vector<char>& block = pattern_block();
  std::size_t at = static_cast<std::size_t>(offset % kBlockSize);
  // The loop copies up to the block's end, then wraps to the start. With offset `kBlockSize - 3`
  // and n = 10, it copies 3 bytes from the tail, then 7 from the front.
  while (n > 0) {
    const std::size_t take = std::min(n, kBlockSize - at);
    std::memcpy(out, block.data() + at, take);
    out += take;
    n -= take;
    at = 0;
  }
}

FileEndpoints::FileEndpoints(std::shared_ptr<TokenBook> book, FileTransferScript script)
    : book_(std::move(book)), script_(std::move(script)) {}

// This clears the per-transfer state (completion, cancel, offer count, attempt counters). The
// request records and the total manifest and offer counts are kept.
void FileEndpoints::set_script(FileTransferScript script) {
  std::lock_guard lock(mutex_);
  script_ = std::move(script);
  completed_ = cancelled_ = false;
  script_offers_ = 0;
  attempt_counts_.clear();
}

void FileEndpoints::cancel_transfer() {
  std::lock_guard lock(mutex_);
  cancelled_ = true;
}

std::vector<DownloadAttempt> FileEndpoints::attempts() const {
  std::lock_guard lock(mutex_);
  return attempts_;
}

std::vector<DownloadAttempt> FileEndpoints::attempts(std::string_view file_id) const {
  std::lock_guard lock(mutex_);
  std::vector<DownloadAttempt> out;
  for (const auto& a : attempts_)
    if (a.file_id == file_id) out.push_back(a);
  return out;
}

std::vector<CompletionRequest> FileEndpoints::completions() const {
  std::lock_guard lock(mutex_);
  return completions_;
}

int FileEndpoints::manifest_requests() const {
  std::lock_guard lock(mutex_);
  return manifest_requests_;
}

int FileEndpoints::offers() const {
  std::lock_guard lock(mutex_);
  return offers_;
}

nlohmann::json FileEndpoints::manifest_json() const {
  // `max_offers` is counted against `script_offers_`, which `set_script` resets, not against the
  // lifetime count in `offers_`.
  if (cancelled_ || (completed_ && !script_.offer_after_completion) || script_.files.empty() ||
      (script_.max_offers && script_offers_ >= *script_.max_offers)) {
    return {{"ok", false}};
  }
  nlohmann::json files = nlohmann::json::array();
  for (const OfferedFile& f : script_.files) {
    if (f.manifest_entry) {
      files.push_back(*f.manifest_entry);
      continue;
    }
    nlohmann::json entry = nlohmann::json::object();
    if (f.id) entry["id"] = *f.id;
    if (f.name) entry["name"] = *f.name;
    // An explicit `size_bytes` wins even when `announce_size` is false. Otherwise the true body
    // size is announced, or the key is left out.
    if (f.size_bytes)
      entry["sizeBytes"] = *f.size_bytes;
    else if (f.announce_size)
      entry["sizeBytes"] = f.body_size();
    files.push_back(std::move(entry));
  }
  return {{"ok", true},
          {"transferId", script_.transfer_id},
          {"transferToken", script_.transfer_token},
          {"files", std::move(files)}};
}

bool FileEndpoints::transfer_matches(const Request& req) const {
  // A missing query parameter yields an empty optional, which never equals a string, so the
  // request does not match.
  return !cancelled_ && req.query_value("transfer") == text_of(script_.transfer_id) &&
         req.query_value("token") == script_.transfer_token;
}

void FileEndpoints::on_manifest(const Request& req, Connection& c) {
  std::string body;
  int status = 200;
  bool chunked = false;
  {
    std::lock_guard lock(mutex_);
    // Every manifest request is counted, including those refused with 403.
    ++manifest_requests_;
    if (!book_->is_current(req.query_value("control_token").value_or(""))) {
      status = 403;
      body = "Control access revoked";
    } else if (script_.manifest_status || script_.manifest_body) {
      status = script_.manifest_status.value_or(200);
      body = script_.manifest_body.value_or("");
    } else {
      const nlohmann::json manifest = manifest_json();
      // Only replies with "ok": true count, so a refusal does not use up `max_offers`.
      if (manifest.value("ok", false)) {
        ++offers_;
        ++script_offers_;
      }
      body = manifest.dump();
    }
    chunked = script_.manifest_chunked;
  }
  const std::string type = status == 200 ? "application/json" : "text/plain; charset=utf-8";
  if (!chunked) {
    c.reply(status, body, type);
    return;
  }
  // With chunked framing there is no Content-Length. The body goes out in 64 KiB writes, then
  // `end` terminates the chunked body.
  if (!c.send_head(status, {{"Content-Type", type}}, Framing::chunked)) return;
  constexpr std::size_t piece = 64 * 1024;
  for (std::size_t at = 0; at < body.size(); at += piece)
    if (!c.write(std::string_view(body).substr(at, piece))) return;
  c.end();
}

void FileEndpoints::on_download(const Request& req, Connection& c) {
  const std::string id = req.query_value("id").value_or("");
  std::size_t record = 0;
  OfferedFile file;
  int status = 200;
  std::string refusal;
  {
    std::lock_guard lock(mutex_);
    // The counter rises before any check, so refused attempts count too. With `fail_first` = 2,
    // the first two attempts for an id get 500 and the third proceeds.
    const int attempt = ++attempt_counts_[id];
    const OfferedFile* found = nullptr;
    for (const OfferedFile& f : script_.files)
      if (f.id && text_of(*f.id) == id) found = &f;
    if (!book_->is_current(req.query_value("control_token").value_or(""))) {
      status = 403;
      refusal = "Control access revoked";
    } else if (!transfer_matches(req) || (found && found->fault.cancelled)) {
      // The user cancelled: the manifest offers the transfer no more.
      if (found && found->fault.cancelled) cancelled_ = true;
      status = 403;
      refusal = std::string(kCancelReply);
    } else if (!found) {
      status = 404;
      refusal = "No such file";
    } else if (attempt <= found->fault.fail_first) {
      status = 500;
      refusal = "Internal phone error";
    } else if (found->fault.refuse_status) {
      status = *found->fault.refuse_status;
      refusal = found->fault.refuse_body;
    } else {
      // The file is copied so its body can be sent after the lock is released, even if
      // `set_script` replaces the script meanwhile.
      file = *found;
    }
    DownloadAttempt a;
    a.at = std::chrono::steady_clock::now();
    a.file_id = id;
    a.transfer = req.query_value("transfer").value_or("");
    a.token = req.query_value("token").value_or("");
    a.control_token = req.query_value("control_token").value_or("");
    a.raw_query = req.raw_query;
    a.status = status;
    // The index lets `note_sent` update this record later under the lock. Records are only
    // appended, so the index stays valid.
    record = attempts_.size();
    attempts_.push_back(std::move(a));
  }
  if (status != 200) {
    c.reply(status, refusal);
    return;
  }

  const FileFault& fault = file.fault;
  NameValues head = {{"Content-Type", "application/octet-stream"}};
  // Compression works on the whole body in memory, so a pattern body is built in full first. After
  // this, the size announced and sent is the compressed size.
  if (fault.gzip) {
    std::string plain = file.content;
    if (file.pattern_bytes) {
      plain.resize(static_cast<std::size_t>(*file.pattern_bytes));
      fill_pattern(0, plain.data(), plain.size());
    }
    file.content = gzip_coded(plain);
    file.pattern_bytes.reset();
    head.emplace_back("Content-Encoding", "gzip");
  }
  const std::uint64_t size = file.body_size();
  const Framing framing = fault.chunked ? Framing::chunked : Framing::content_length;
  if (!c.send_head(200, head, framing, size)) return;
  // The body stops at the smallest of the full size, the cut point and the stall point.
  std::uint64_t limit = size;
  if (fault.cut_after_bytes) limit = std::min(limit, *fault.cut_after_bytes);
  if (fault.stall_after_bytes) limit = std::min(limit, *fault.stall_after_bytes);
  const std::size_t piece = fault.piece_bytes > 0 ? fault.piece_bytes : 64 * 1024;
  std::vector<char> buffer(piece);
  std::uint64_t sent = 0;
  auto note_sent = [&](bool complete) {
    std::lock_guard lock(mutex_);
    attempts_[record].bytes_sent = sent;
    attempts_[record].body_complete = complete;
    attempts_[record].finished_at = std::chrono::steady_clock::now();
  };
  while (sent < limit) {
    // The pause comes before each piece except the first.
    if (sent > 0 && fault.piece_interval_sec > 0 && !c.sleep(fault.piece_interval_sec)) break;
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(piece, limit - sent));
    // The hook runs only when this piece would complete the body. It does not run when a cut or
    // stall stops the body short.
    if (sent + n == size && fault.before_last_piece) fault.before_last_piece();
    bool ok;
    if (file.pattern_bytes) {
      fill_pattern(sent, buffer.data(), n);
      ok = c.write(std::string_view(buffer.data(), n));
    } else {
      ok = c.write(std::string_view(file.content).substr(static_cast<std::size_t>(sent), n));
    }
    if (!ok) break;
    sent += n;
    // Progress is written per piece only for slow bodies. Otherwise the single update below
    // records the result.
    if (fault.piece_interval_sec > 0) note_sent(false);
  }
  note_sent(sent == size);
  // Reaching the stall point leaves the connection open and silent. A cut or a failed write closes
  // it with the body short of what the head announced.
  if (sent < size && fault.stall_after_bytes && sent == *fault.stall_after_bytes) {
    c.hold();
    return;
  }
  if (sent < size) {
    c.close_clean();
    return;
  }
  c.end();
}

void FileEndpoints::on_complete(const Request& req, Connection& c) {
  int status;
  std::string body;
  {
    std::lock_guard lock(mutex_);
    if (!book_->is_current(req.query_value("control_token").value_or(""))) {
      status = 403;
      body = "Control access revoked";
    } else if (!transfer_matches(req)) {
      status = 403;
      body = std::string(kCancelReply);
    } else {
      status = script_.completion_status;
      body = script_.completion_body;
      // Only a 200 whose body contains that text marks the transfer done. From then on the
      // manifest drops it unless `offer_after_completion` is set.
      if (status == 200 && body.find("OK FILE TRANSFER COMPLETE") != std::string::npos) completed_ = true;
    }
    CompletionRequest r;
    r.at = std::chrono::steady_clock::now();
    r.transfer = req.query_value("transfer").value_or("");
    r.token = req.query_value("token").value_or("");
    r.control_token = req.query_value("control_token").value_or("");
    r.raw_query = req.raw_query;
    r.status = status;
    completions_.push_back(std::move(r));
  }
  c.reply(status, body);
}

std::shared_ptr<FileEndpoints> install_file_endpoints(SimPhone& phone, std::shared_ptr<TokenBook> book,
                                                      FileTransferScript script) {
  // All three handlers share this object through the `shared_ptr`, so it lives as long as they do.
  auto endpoints = std::make_shared<FileEndpoints>(std::move(book), std::move(script));
  phone.set_handler(control_port, "/file/manifest",
                    [endpoints](const Request& req, Connection& c) { endpoints->on_manifest(req, c); });
  phone.set_handler(control_port, "/file/download",
                    [endpoints](const Request& req, Connection& c) { endpoints->on_download(req, c); });
  phone.set_handler(control_port, "/file/complete",
                    [endpoints](const Request& req, Connection& c) { endpoints->on_complete(req, c); });
  return endpoints;
}

FileTransferScript demo_file_transfer() {
  FileTransferScript script;
  script.transfer_id = "demo-1";
  script.transfer_token = "demo/token+1=";
  script.files.push_back({.id = "1", .name = "hello.txt", .content = "Hello from the simulated phone.\n"});
  // The 2 MiB pattern file goes out in the default 64 KiB pieces with no pause.
  script.files.push_back({.id = "2", .name = "pattern.bin", .pattern_bytes = 2u << 20});
  // About four seconds, so that the progress can be watched.
  script.files.push_back({.id = "3",
                          .name = "slow pattern.bin",
                          .pattern_bytes = 8u << 20,
                          .fault = {.piece_bytes = 64 * 1024, .piece_interval_sec = 0.03}});
  return script;
}

}  // namespace velquora::sim
