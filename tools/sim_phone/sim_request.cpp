// The simulated phone's request parsing: the request head, its query (with
// the viewer's own query decoding) and the reading of one request after
// another from a connection.
#include <limits>

#include "sim_phone_internal.h"
#include "text/ascii.h"
#include "text/query_encoding.h"

namespace velquora::sim {

// Scans the headers in order and returns the first name that matches, ignoring case, so a repeated
// header yields its first value.
std::optional<std::string> Request::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (ascii::iequals(k, name)) return v;
  return std::nullopt;
}

// Unlike header(), the name must match exactly, case included; a repeated key yields its first
// value.
std::optional<std::string> Request::query_value(std::string_view name) const {
  for (const auto& [k, v] : query)
    if (k == name) return v;
  return std::nullopt;
}

// The request line is split at its first and last space, so the target is everything between them.
// For "GET /a?x=1 HTTP/1.1" that gives method "GET", target "/a?x=1" and version "HTTP/1.1". With
// one space or none there is no request.
std::optional<Request> parse_request_head(std::string_view head) {
  Request req;
  const std::size_t line_end = head.find("\r\n");
  const std::string_view line = head.substr(0, line_end);
  const std::size_t s1 = line.find(' '), s2 = line.rfind(' ');
  if (s1 == std::string_view::npos || s2 == s1) return std::nullopt;
  req.method = std::string(line.substr(0, s1));
  req.target = std::string(line.substr(s1 + 1, s2 - s1 - 1));
  req.version = std::string(line.substr(s2 + 1));
  // Without '?' the path is the whole target and raw_query and query stay empty.
  const std::size_t q = req.target.find('?');
  req.path = req.target.substr(0, q);
  if (q != std::string::npos) {
    req.raw_query = req.target.substr(q + 1);
    req.query = text::parse_query(req.raw_query);
  }

  // A head with no CRLF is only a request line and has no headers.
  std::string_view rest = line_end == std::string_view::npos ? std::string_view() : head.substr(line_end + 2);
  while (!rest.empty()) {
    const std::size_t e = rest.find("\r\n");
    const std::string_view h = rest.substr(0, e);
    // Lines without a colon are skipped. Blanks are stripped only from the front of a value, and
    // the name is kept as it came.
    if (const std::size_t colon = h.find(':'); colon != std::string_view::npos) {
      std::string_view v = h.substr(colon + 1);
      while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
      req.headers.emplace_back(std::string(h.substr(0, colon)), std::string(v));
    }
    if (e == std::string_view::npos) break;
    rest.remove_prefix(e + 2);
  }
  return req;
}

std::optional<std::size_t> parse_content_length(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::size_t value = 0;
  for (const char c : text) {
    if (!ascii::is_digit(c)) return std::nullopt;
    const auto digit = static_cast<std::size_t>(c - '0');
    // Checks before multiplying that value * 10 + digit cannot pass the maximum; any longer digit
    // string is refused rather than wrapped.
    if (value > (std::numeric_limits<std::size_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

bool RequestReader::fill() {
  char buf[16384];
  // read_some gives 0 when the peer left or the phone is stopping; both end the reader.
  const std::size_t n = io_.read_some(buf, sizeof buf);
  if (n == 0) return false;
  in_.append(buf, n);
  return true;
}

// The buffer may already hold the start of the next pipelined request, so only this head, its
// blank line and any body are erased from it.
RequestReader::Outcome RequestReader::next(Request& request) {
  std::size_t head_end;
  while ((head_end = in_.find("\r\n\r\n")) == std::string::npos) {
    if (in_.size() > max_request_head) return Outcome::too_large;
    if (!fill()) return Outcome::closed;
  }
  // A single read can bring in a whole head longer than the limit, so the found end is checked
  // again.
  if (head_end > max_request_head) return Outcome::too_large;
  auto parsed = parse_request_head(std::string_view(in_).substr(0, head_end));
  if (!parsed) return Outcome::bad_request;
  request = std::move(*parsed);
  in_.erase(0, head_end + 4);

  // Requests carry no body, but skip one if it comes.
  if (const auto length_text = request.header("Content-Length")) {
    const auto length = parse_content_length(*length_text);
    if (!length) return Outcome::bad_request;
    // A declared body is read in full before it is dropped, so the next request starts at the
    // right byte. A malformed length is a bad request.
    while (in_.size() < *length) {
      if (!fill()) return Outcome::closed;
    }
    in_.erase(0, *length);
  }
  return Outcome::request;
}

}  // namespace velquora::sim
