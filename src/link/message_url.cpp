#include "link/message_url.h"

#include <algorithm>
#include <cctype>
#include <vector>

namespace velquora::link::detail {

namespace {

constexpr std::string_view invalid_url = "(invalid URL)";

// Any other character in an unbracketed host turns the whole result into invalid_url.
bool is_host_char(char c) {
  const auto u = static_cast<unsigned char>(c);
  return std::isalnum(u) || c == '.' || c == '-' || c == '_' || c == '~' || c == '%';
}

// Only hex digits, ':' and '.' may sit between the brackets, so a zone suffix such as "%eth0" is
// refused.
bool is_bracketed_host_char(char c) {
  return std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.';
}

bool all_digits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
}

// Where the authority of url starts (after "scheme://"), or npos.
std::size_t authority_start(std::string_view url) {
  const std::size_t sep = url.find("://");
  // sep == 0 rules out an empty scheme, which scheme.front() below would otherwise read.
  if (sep == std::string_view::npos || sep == 0) return std::string_view::npos;
  const std::string_view scheme = url.substr(0, sep);
  if (!std::isalpha(static_cast<unsigned char>(scheme.front()))) return std::string_view::npos;
  for (char c : scheme)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return std::string_view::npos;
  return sep + 3;
}

void replace_all(std::string& text, std::string_view part, std::string_view by) {
  if (part.empty()) return;
  // Resuming the search after the inserted text keeps a replacement that contains part from
  // matching again and looping.
  for (std::size_t pos = text.find(part); pos != std::string::npos; pos = text.find(part, pos + by.size()))
    text.replace(pos, part.size(), by);
}

}  // namespace

std::string url_for_messages(std::string_view url) {
  const std::size_t start = authority_start(url);
  if (start == std::string_view::npos) return std::string(invalid_url);
  std::string scheme(url.substr(0, start - 3));
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));

  const std::string_view rest = url.substr(start);
  const std::size_t authority_end = std::min(rest.find_first_of("/?#"), rest.size());
  std::string_view authority = rest.substr(0, authority_end);
  // The last '@' is used, so "a@b@host" still yields "host" with no user information left.
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);

  std::string_view host = authority;
  std::string_view port;
  if (authority.starts_with('[')) {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::string(invalid_url);
    host = authority.substr(0, close + 1);
    const std::string_view tail = authority.substr(close + 1);
    // Anything after ']' other than ":port", such as "[::1]x", is refused.
    if (!tail.empty() && tail.front() != ':') return std::string(invalid_url);
    if (!tail.empty()) port = tail.substr(1);
    if (host.size() < 3 || !std::all_of(host.begin() + 1, host.end() - 1, is_bracketed_host_char))
      return std::string(invalid_url);
  } else {
    if (const std::size_t colon = authority.find(':'); colon != std::string_view::npos) {
      host = authority.substr(0, colon);
      port = authority.substr(colon + 1);
    }
    if (!std::all_of(host.begin(), host.end(), is_host_char)) return std::string(invalid_url);
  }
  if (host.empty() || port.size() > 5 || !all_digits(port)) return std::string(invalid_url);

  std::string shown = scheme + "://" + std::string(host);
  if (!port.empty())
    shown += ":" + std::string(port);
  else if (scheme == "https")
    shown += ":443";
  else if (scheme == "http")
    shown += ":80";

  const std::string_view after = rest.substr(authority_end);
  const std::string_view path = after.substr(0, std::min(after.find_first_of("?#"), after.size()));
  // The path stops at the query or fragment, and an empty one shows as "/".
  shown += path.empty() ? std::string_view("/") : path;
  return shown;
}

std::string without_url_secrets(std::string text, std::string_view url) {
  constexpr std::string_view hidden = "(hidden)";
  std::vector<std::string_view> secrets;
  const std::size_t start = authority_start(url);
  // Without a scheme, the authority search starts at 0, so only query and fragment pieces are
  // found.
  const std::size_t from = start == std::string_view::npos ? 0 : start;
  const std::size_t authority_end = std::min(url.find_first_of("/?#", from), url.size());
  if (start != std::string_view::npos) {
    const std::string_view authority = url.substr(start, authority_end - start);
    if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos && at > 0)
      secrets.push_back(authority.substr(0, at));
  }
  if (const std::size_t mark = url.find_first_of("?#", authority_end); mark != std::string_view::npos) {
    // Everything after the first '?' or '#', fragment included, is hidden as one piece.
    const std::string_view tail = url.substr(mark + 1);
    secrets.push_back(tail);
    // "pin=123456&x=1" yields "pin=123456", "x=1" and "123456", while "1" is too short. The <=
    // bound lets a trailing separator add an empty piece, which replace_all skips.
    for (std::size_t begin = 0; begin <= tail.size();) {
      const std::size_t end = std::min(tail.find_first_of("&#?", begin), tail.size());
      const std::string_view pair = tail.substr(begin, end - begin);
      secrets.push_back(pair);
      // A value alone too, unless it is too short to be a secret and would
      // only garble the text (a flag like "1").
      if (const std::size_t eq = pair.find('='); eq != std::string_view::npos && pair.size() - eq - 1 >= 4)
        secrets.push_back(pair.substr(eq + 1));
      // On the last piece, end equals tail.size(), so begin passes the bound and the loop stops.
      begin = end + 1;
    }
  }
  // Longest first, so a whole query goes before its pieces.
  std::sort(secrets.begin(), secrets.end(), [](std::string_view a, std::string_view b) { return a.size() > b.size(); });
  for (std::string_view secret : secrets) replace_all(text, secret, hidden);
  return text;
}

}  // namespace velquora::link::detail
