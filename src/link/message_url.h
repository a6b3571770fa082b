// How the HTTP client's error texts name a URL: never with the parts that
// may carry a secret (Session PIN, Control Token, transfer tokens).
#pragma once

#include <string>
#include <string_view>

namespace velquora::link::detail {

// A URL as error texts may show it: scheme, host, port (the scheme's
// default when none is written) and path; never user information, query or
// fragment. "(invalid URL)" when it cannot be taken apart safely.
std::string url_for_messages(std::string_view url);

// text with every piece of url that may hold a secret (the query, each of
// its name=value pairs, the fragment, user information) replaced by
// "(hidden)": for texts that libcurl wrote about that URL.
std::string without_url_secrets(std::string text, std::string_view url);

}  // namespace velquora::link::detail
