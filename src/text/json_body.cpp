#include "text/json_body.h"

namespace velquora::text {

namespace {

using nlohmann::json;

// The library's own DOM builder, with the nesting counted: a container past
// the bound ends the parse at once, so the levels below it are never read.
// (The parser's public callback would do the counting too, but its builder
// scans the enclosing array at the end of every element, which makes a long
// list quadratic.)
class BoundedDom : public nlohmann::detail::json_sax_dom_parser<json> {
  using Dom = nlohmann::detail::json_sax_dom_parser<json>;

 public:
  explicit BoundedDom(json& root) : Dom(root, /*allow_exceptions_=*/false) {}

  bool start_object(std::size_t elements) { return enter() && Dom::start_object(elements); }
  bool end_object() {
    --depth_;
    return Dom::end_object();
  }
  bool start_array(std::size_t elements) { return enter() && Dom::start_array(elements); }
  bool end_array() {
    --depth_;
    return Dom::end_array();
  }
  bool parse_error(std::size_t position, const std::string& last_token, const nlohmann::detail::exception& error) {
    error_byte_ = position;
    return Dom::parse_error(position, last_token, error);
  }

  bool too_deep() const { return too_deep_; }
  std::size_t error_byte() const { return error_byte_; }

 private:
  bool enter() {
    if (++depth_ <= kJsonDepthLimit) return true;
    too_deep_ = true;
    return false;
  }

  int depth_ = 0;
  bool too_deep_ = false;
  std::size_t error_byte_ = 0;
};

}  // namespace

nlohmann::json parse_json_body(std::string_view body) {
  // The reader takes a NUL byte for the end of its input and would accept
  // whatever follows; no JSON text holds a raw NUL.
  if (const std::size_t nul = body.find('\0'); nul != std::string_view::npos)
    throw JsonBodyError("at byte " + std::to_string(nul));
  json value;
  BoundedDom dom(value);
  bool read = false;
  try {
    read = json::sax_parse(body.begin(), body.end(), &dom);
  } catch (const json::exception&) {
    throw JsonBodyError("unreadable value");
  }
  if (read) return value;
  if (dom.too_deep()) throw JsonBodyError("nested deeper than " + std::to_string(kJsonDepthLimit) + " levels");
  throw JsonBodyError("at byte " + std::to_string(dom.error_byte()));
}

std::optional<nlohmann::json> try_parse_json_body(std::string_view body) {
  try {
    return parse_json_body(body);
  } catch (const JsonBodyError&) {
    return std::nullopt;
  }
}

}  // namespace velquora::text
