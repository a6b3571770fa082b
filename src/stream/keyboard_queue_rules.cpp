/*
 * Strips the query and fragment from each copy of a command URL inside an error text.
 */
#include "stream/keyboard_queue_rules.h"

namespace velquora::stream {

std::string error_text_without_query(std::string_view error, std::string_view url) {
  const std::string_view bare = url.substr(0, url.find_first_of("?#"));
  // An empty url would match at every position, and a url without "?" or "#" needs no change, so
  // both return the error as is.
  if (url.empty() || bare.size() == url.size()) return std::string(error);
  std::string out;
  out.reserve(error.size());
  for (std::size_t pos = 0;;) {
    const std::size_t hit = error.find(url, pos);
    if (hit == std::string_view::npos) {
      out.append(error.substr(pos));
      return out;
    }
    out.append(error.substr(pos, hit - pos));
    out.append(bare);
    // The search resumes after the whole match. For example, url "x?t=1" in "bad x?t=1" gives "bad
    // x".
    pos = hit + url.size();
  }
}

}  // namespace velquora::stream
