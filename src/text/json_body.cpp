#include "text/json_body.h"

namespace velquora::text {

namespace {

// Thrown from the parser's callback, which ends the parse at once: the
// levels below the bound are never read.
struct TooDeep {};

}  // namespace

nlohmann::json parse_json_body(std::string_view body) {
  using nlohmann::json;
  // The callback sees how many containers enclose the one that starts.
  const json::parser_callback_t bound = [](int depth, json::parse_event_t event, json&) {
    if ((event == json::parse_event_t::object_start || event == json::parse_event_t::array_start) &&
        depth >= kJsonDepthLimit)
      throw TooDeep{};
    return true;
  };
  try {
    return json::parse(body.begin(), body.end(), bound);
  } catch (const TooDeep&) {
    throw JsonBodyError("nested deeper than " + std::to_string(kJsonDepthLimit) + " levels");
  } catch (const json::parse_error& e) {
    throw JsonBodyError("at byte " + std::to_string(e.byte));
  } catch (const json::exception&) {
    throw JsonBodyError("unreadable value");
  }
}

std::optional<nlohmann::json> try_parse_json_body(std::string_view body) {
  try {
    return parse_json_body(body);
  } catch (const JsonBodyError&) {
    return std::nullopt;
  }
}

}  // namespace velquora::text
