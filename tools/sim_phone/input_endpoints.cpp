/*
 * Records and answers the simulated phone's input commands. install_input_endpoints registers one
 * handler for each of eight paths on the control port. Each handler logs the command through
 * arrive(), then checks the token, the accessibility switch and the parameters against a copy of
 * the script. It may then sleep, marks the record through answered() and only after that writes
 * the reply. The records, the script and the in-flight counters share one mutex, and the condition
 * variable wakes wait_for_commands on every arrival and every answer.
 */
#include "input_endpoints.h"

#include <charconv>
#include <initializer_list>
#include <utility>

namespace velquora::sim {

namespace {

// Accepts only a plain decimal in [0, 1] that fills the whole string. "0.25" and "1" pass, while
// "1e-1", "+0.5", "0.5 " and "1.5" fail: fixed format stops before an exponent, from_chars takes
// no plus sign, and any leftover character leaves ptr short of end.
bool is_ratio(const std::optional<std::string>& text) {
  if (!text || text->empty()) return false;
  double v = 0;
  const char* end = text->data() + text->size();
  const auto [ptr, ec] = std::from_chars(text->data(), end, v, std::chars_format::fixed);
  return ec == std::errc() && ptr == end && v >= 0.0 && v <= 1.0;
}

// Accepts a whole decimal number above zero. "0", "-3", "12ms" and values too large for long
// (result_out_of_range) all fail.
bool is_count(const std::optional<std::string>& text) {
  if (!text || text->empty()) return false;
  long v = 0;
  const char* end = text->data() + text->size();
  const auto [ptr, ec] = std::from_chars(text->data(), end, v);
  return ec == std::errc() && ptr == end && v > 0;
}

bool one_of(const std::optional<std::string>& text, std::initializer_list<std::string_view> words) {
  if (!text) return false;
  for (std::string_view w : words)
    if (*text == w) return true;
  return false;
}

// The fault of a command's parameters, or empty when they are well formed.
std::string parameter_fault(const Request& req) {
  auto v = [&](std::string_view name) { return req.query_value(name); };
  const std::string& p = req.path;
  if (p == "/smarttap") return is_ratio(v("rx")) && is_ratio(v("ry")) ? "" : "rx and ry must be ratios";
  if (p == "/longpress")
    return is_ratio(v("rx")) && is_ratio(v("ry")) && is_count(v("duration")) ? "" : "rx, ry and duration required";
  if (p == "/swipe")
    return is_ratio(v("rx1")) && is_ratio(v("ry1")) && is_ratio(v("rx2")) && is_ratio(v("ry2")) &&
                   is_count(v("duration"))
               ? ""
               : "rx1, ry1, rx2, ry2 and duration required";
  // A text that is present but empty is rejected, just like a missing one.
  if (p == "/type") return v("text") && !v("text")->empty() ? "" : "text required";
  if (p == "/enter_text") return one_of(v("mode"), {"plain", "newline"}) ? "" : "mode must be plain or newline";
  if (p == "/cursor") return one_of(v("direction"), {"left", "right", "up", "down"}) ? "" : "unknown direction";
  // /backspace_text, /delete_text and any other path have no parameters checked here.
  return "";
}

}  // namespace

std::optional<std::string> InputCommand::value(std::string_view name) const {
  for (const auto& [n, val] : query)
    if (n == name) return val;
  return std::nullopt;
}

void InputEndpoints::set_script(InputScript script) {
  std::lock_guard lock(mutex_);
  script_ = std::move(script);
}

InputScript InputEndpoints::script() const {
  std::lock_guard lock(mutex_);
  return script_;
}

std::vector<InputCommand> InputEndpoints::commands() const {
  std::lock_guard lock(mutex_);
  return commands_;
}

std::size_t InputEndpoints::count() const {
  std::lock_guard lock(mutex_);
  return commands_.size();
}

bool InputEndpoints::wait_for_commands(std::size_t n, double timeout_sec, bool replied) const {
  std::unique_lock lock(mutex_);
  // With replied, each of the first n records must carry a nonzero status. A reply given up
  // because the phone is stopping is stored as -1, so it counts as answered.
  return changed_.wait_for(lock, std::chrono::duration<double>(timeout_sec), [&] {
    if (commands_.size() < n) return false;
    if (!replied) return true;
    for (std::size_t i = 0; i < n; ++i)
      if (commands_[i].status == 0) return false;
    return true;
  });
}

int InputEndpoints::peak_in_flight() const {
  std::lock_guard lock(mutex_);
  return peak_in_flight_;
}

void InputEndpoints::clear() {
  std::lock_guard lock(mutex_);
  commands_.clear();
  // Commands still between arrival and reply keep counting, so the peak restarts from them rather
  // than from zero.
  peak_in_flight_ = in_flight_;
}

std::size_t InputEndpoints::arrive(InputCommand command) {
  std::lock_guard lock(mutex_);
  // sequence equals the record's index, so after clear() the numbering starts again at 0.
  command.sequence = commands_.size();
  commands_.push_back(std::move(command));
  ++in_flight_;
  if (in_flight_ > peak_in_flight_) peak_in_flight_ = in_flight_;
  changed_.notify_all();
  return commands_.size() - 1;
}

void InputEndpoints::answered(std::size_t index, int status) {
  std::lock_guard lock(mutex_);
  // Decremented even when the record is gone, so in_flight_ stays balanced with arrive().
  --in_flight_;
  // A clear() in between dropped the record.
  if (index < commands_.size()) {
    commands_[index].status = status;
    commands_[index].replied = InputCommand::Clock::now();
  }
  changed_.notify_all();
}

std::shared_ptr<InputEndpoints> install_input_endpoints(SimPhone& phone, std::shared_ptr<TokenBook> book,
                                                        InputScript script) {
  auto endpoints = std::make_shared<InputEndpoints>();
  endpoints->set_script(std::move(script));
  for (const char* path :
       {"/smarttap", "/swipe", "/longpress", "/type", "/backspace_text", "/delete_text", "/enter_text", "/cursor"}) {
    // The lambda holds its own shared_ptrs, so endpoints and book live as long as the phone keeps
    // the handler, even if the caller drops the returned pointer.
    phone.set_handler(control_port, path, [endpoints, book](const Request& req, Connection& c) {
      InputCommand cmd;
      cmd.connection_id = req.connection_id;
      cmd.path = req.path;
      cmd.raw_query = req.raw_query;
      cmd.query = req.query;
      cmd.arrived = InputCommand::Clock::now();
      // Recorded before any check, so commands rejected with 403, 503 or 400 also appear in
      // commands().
      const std::size_t index = endpoints->arrive(std::move(cmd));
      // One copy per command, so a set_script() during this request changes neither its delay, its
      // switch nor its body.
      const InputScript s = endpoints->script();
      int status = 200;
      std::string body = s.reply_body;
      const auto token = req.query_value("control_token");
      if (!token || !book->is_current(*token)) {
        status = 403;
        body = "invalid or expired control token";
      } else if (s.accessibility_off) {
        status = 503;
        body = "accessibility service is off";
      } else if (std::string fault = parameter_fault(req); !fault.empty()) {
        status = 400;
        body = std::move(fault);
      }
      if (s.reply_delay_sec > 0 && !c.sleep(s.reply_delay_sec)) {
        endpoints->answered(index, -1);
        return;
      }
      // Recorded as answered before the bytes go out, so a client that
      // sends its next command at once finds this one finished.
      endpoints->answered(index, status);
      c.reply(status, body);
    });
  }
  return endpoints;
}

}  // namespace velquora::sim
