// Reading a JSON body that came from the phone. The phone is not trusted with
// the shape of what it sends: copying or printing a value recurses once per
// nesting level, so a body nested deeply enough would overflow a thread's
// stack later on. A body deeper than the bound is therefore not JSON here.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace velquora::text {

// The deepest nesting a body may have; the outermost array or object is
// level 1. Every reply the phone sends stays within a few levels.
inline constexpr int kJsonDepthLimit = 64;

// A body that is not JSON, or that nests deeper than kJsonDepthLimit. The
// text says where, never what the body holds (a reply may carry a token).
class JsonBodyError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The body parsed in place (no copy of the text is made). Throws
// JsonBodyError as above.
nlohmann::json parse_json_body(std::string_view body);

// The same, with none for a body that is not JSON or nests too deeply.
std::optional<nlohmann::json> try_parse_json_body(std::string_view body);

}  // namespace velquora::text
