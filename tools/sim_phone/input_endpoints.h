// The simulated phone's input commands on port 8081: "/smarttap", "/swipe",
// "/longpress" (gestures) and "/type", "/backspace_text", "/delete_text",
// "/enter_text", "/cursor" (keyboard).
//
//   auto book = std::make_shared<TokenBook>();
//   auto input = install_input_endpoints(phone, book, {.reply_delay_sec = 0.05});
//   book->issue("tok");
//   ... input->wait_for_commands(3, 2.0); input->commands()[0].value("text") ...
//
// Each command is checked in this order: the control_token against the
// token book (403 when it is not the current one), the script's
// accessibility switch (503), the parameters (400 naming the fault), and
// answered 200 with the script's body. The script's delay comes before any
// reply. Every arrival is recorded with its decoded query, its arrival
// order, its connection and the status it got.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sim_phone.h"
#include "token_book.h"

namespace velquora::sim {

struct InputScript {
  std::string reply_body = "ok\n";
  // Seconds before each reply (a phone slow to apply the input).
  double reply_delay_sec = 0;
  // The accessibility service is off: 503 for every command with a current
  // token.
  bool accessibility_off = false;
};

struct InputCommand {
  using Clock = std::chrono::steady_clock;
  std::uint64_t sequence = 0;  // arrival order among the input commands, from 0
  std::uint64_t connection_id = 0;
  std::string path;
  std::string raw_query;
  NameValues query;  // decoded
  int status = 0;    // the reply's status; 0 while no reply was sent
  Clock::time_point arrived{};
  Clock::time_point replied{};

  std::optional<std::string> value(std::string_view name) const;
};

class InputEndpoints {
 public:
  void set_script(InputScript script);
  InputScript script() const;

  // Every command so far, in arrival order.
  std::vector<InputCommand> commands() const;
  std::size_t count() const;
  // Waits until at least n commands arrived (and, with replied, were
  // answered); returns whether they did.
  bool wait_for_commands(std::size_t n, double timeout_sec, bool replied = true) const;
  // The most commands that were ever between arrival and reply at once.
  int peak_in_flight() const;
  void clear();

  // For the handlers.
  std::size_t arrive(InputCommand command);
  void answered(std::size_t index, int status);

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  InputScript script_;
  std::vector<InputCommand> commands_;
  int in_flight_ = 0;
  int peak_in_flight_ = 0;
};

// Serves the eight input endpoints on the phone's port 8081; tokens are
// checked against book. Replaces earlier handlers of those paths.
std::shared_ptr<InputEndpoints> install_input_endpoints(SimPhone& phone, std::shared_ptr<TokenBook> book,
                                                        InputScript script = {});

}  // namespace velquora::sim
