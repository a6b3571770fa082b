// The simulated phone's remote-control service on port 8081: the access
// request, the state poll, the release and the Back, Home and Recent keys.
//
//   auto book = std::make_shared<TokenBook>();
//   auto control = install_control_endpoints(phone, book, {.answer_delay_sec = 0.2});
//   ...
//   control->update([](ControlScript& s) { s.state_unavailable = true; });
//
// The token issued on approval goes into the TokenBook; the state poll and
// the commands accept only the token that is current there, so a revoke
// (book->revoke()) is seen by every endpoint at once.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sim_phone.h"
#include "token_book.h"

namespace velquora::sim {

// How "/control/request" answers.
enum class RequestAnswer {
  approve,                // 200 {"control_token": <token>}; the token becomes current
  reject,                 // refusal_status {"message": <message>}
  approve_without_token,  // 200 {"message": <message>}, or {} when message is empty
  unavailable,            // 503 (the accessibility service is off)
  not_json,               // 200 with body as it is
  no_reply,               // nothing, until the client goes away
};

struct ControlScript {
  RequestAnswer request = RequestAnswer::approve;
  // The phone's user takes this long to decide.
  double answer_delay_sec = 0;
  // The token issued on approval; empty: a fresh one holding "/", "+" and "=".
  std::string token{};
  int refusal_status = 403;
  std::string message = "Request rejected on the phone.";
  std::string body = "approval service busy";
  // "/control/state" answers 503 while the token is current.
  bool state_unavailable = false;
  // "/back", "/home" and "/recent" answer 503 while the token is current.
  bool commands_unavailable = false;
  // "/control/release" never answers.
  bool release_no_reply = false;
  // "/control/release" answers a byte at a time with this pause between
  // bytes (a phone on a slow link), 0: at once.
  double release_byte_interval_sec = 0;
  // The body of a command's 200; empty: "<path without '/'> done".
  std::string command_body{};
};

struct ReleaseRecord {
  std::string token;  // as received
  bool matched;       // it was the current token (and is cleared now)
};

class ControlEndpoints {
 public:
  ControlScript script() const;
  // Changes the script; later requests see the change.
  void update(const std::function<void(ControlScript&)>& change);
  // The releases received, in order.
  std::vector<ReleaseRecord> releases() const;
  // Tokens issued so far, in order.
  std::vector<std::string> issued() const;

  // For the handlers.
  std::string issue_token();
  void record_release(ReleaseRecord record);

 private:
  mutable std::mutex mutex_;
  ControlScript script_;
  std::vector<ReleaseRecord> releases_;
  std::vector<std::string> issued_;
  std::size_t serial_ = 0;
};

// Serves the control endpoints on the phone's port 8081 by the script.
// Replaces earlier handlers of the same paths.
std::shared_ptr<ControlEndpoints> install_control_endpoints(SimPhone& phone, std::shared_ptr<TokenBook> book,
                                                            ControlScript script = {});

}  // namespace velquora::sim
