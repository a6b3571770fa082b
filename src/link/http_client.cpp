// The session API: replies, streamed bodies and pinned sessions over the
// transfer machinery.
#include "link/http_client.h"

#include "link/curl_transfer.h"
#include "text/json_body.h"
#include "text/query_encoding.h"

namespace velquora::link {

namespace {
// By byte value: the C library's tolower follows the locale.
constexpr char ascii_lower(char c) noexcept {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
}  // namespace

bool ascii_iequals(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

std::string form_encode(const NameValues& pairs) {
  return text::form_encode_query(pairs);
}

// ---------------------------------------------------------------- Response

std::optional<std::string> Response::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (ascii_iequals(k, name)) return v;
  return std::nullopt;
}

nlohmann::json Response::json() const {
  // The reader's text tells where the fault is, never the bytes around it:
  // a reply may carry a token.
  try {
    return text::parse_json_body(text);
  } catch (const text::JsonBodyError& e) {
    throw HttpError(std::string("The reply is not valid JSON (") + e.what() + ")");
  }
}

void Response::close() noexcept {
  if (stream) stream->close();
}

// ---------------------------------------------------------------- StreamResponse

StreamResponse::StreamResponse(std::shared_ptr<detail::Transfer> transfer) : transfer_(std::move(transfer)) {}

StreamResponse::~StreamResponse() = default;

int StreamResponse::status() const {
  return transfer_->status;
}
const NameValues& StreamResponse::headers() const {
  return transfer_->headers;
}

std::string_view StreamResponse::read_chunk(std::size_t max_bytes) {
  return transfer_->next_chunk(max_bytes);
}

std::string StreamResponse::read_all() {
  std::string out;
  for (;;) {
    const std::string_view chunk = read_chunk(64 * 1024);
    if (chunk.empty()) return out;
    out.append(chunk);
  }
}

void StreamResponse::close() noexcept {
  transfer_->abort();
}

bool StreamResponse::closed() const noexcept {
  return transfer_->aborted;
}

// ---------------------------------------------------------------- PinnedSession

PinnedSession::PinnedSession(std::string fingerprint)
    : core_(std::make_shared<detail::SessionCore>(std::move(fingerprint))) {}

// Dropping a session does not cut a body that is still being streamed from
// it (a download may outlive the per-thread store that held its session);
// the connections go when the last response does.
PinnedSession::~PinnedSession() = default;

const PinnedTlsAdapter& PinnedSession::adapter() const {
  return core_->adapter;
}

std::shared_ptr<StreamResponse> PinnedSession::get_stream(const std::string& url, const RequestOptions& options) {
  auto transfer = std::make_shared<detail::Transfer>(core_);
  transfer->run(url, options, true);
  return std::make_shared<StreamResponse>(std::move(transfer));
}

Response PinnedSession::get(const std::string& url, const RequestOptions& options) {
  if (options.stream) {
    Response r;
    r.stream = get_stream(url, options);
    r.status = r.stream->status();
    r.headers = r.stream->headers();
    return r;
  }
  detail::Transfer transfer(core_);
  transfer.run(url, options, false);
  Response r;
  r.status = transfer.status;
  r.headers = std::move(transfer.headers);
  r.text = std::move(transfer.body);
  return r;
}

void PinnedSession::close() noexcept {
  if (core_->closed.exchange(true)) return;
  core_->wake();
  std::unique_lock lock(core_->drive_mutex, std::try_to_lock);
  if (lock.owns_lock()) core_->shutdown_locked_free();
}

}  // namespace velquora::link
