/*
 * Serves the phone's remote-control endpoints from a script that a test can change while they run.
 * `install_control_endpoints` registers handlers for the access request, the state poll, the
 * release and the three key commands. Each handler reads a fresh copy of the script on every
 * request, so an `update` takes effect from the next request. Approval puts the issued token into
 * the shared `TokenBook`, and the other endpoints accept only the token that is current there.
 * `ControlEndpoints` also records each issued token and each release for later checks, all under
 * one mutex.
 */
#include "control_endpoints.h"

#include <openssl/rand.h>

#include <nlohmann/json.hpp>
#include <utility>

namespace velquora::sim {

ControlScript ControlEndpoints::script() const {
  std::lock_guard lock(mutex_);
  return script_;
}

// The callback runs while `mutex_` is held. If it calls another method of this object, the
// non-recursive mutex deadlocks.
void ControlEndpoints::update(const std::function<void(ControlScript&)>& change) {
  std::lock_guard lock(mutex_);
  change(script_);
}

std::vector<ReleaseRecord> ControlEndpoints::releases() const {
  std::lock_guard lock(mutex_);
  return releases_;
}

std::vector<std::string> ControlEndpoints::issued() const {
  std::lock_guard lock(mutex_);
  return issued_;
}

// A scripted token is returned on every approval unchanged. Every token, scripted or generated, is
// appended to `issued_`.
std::string ControlEndpoints::issue_token() {
  std::lock_guard lock(mutex_);
  std::string token = script_.token;
  if (token.empty()) {
    // Base64 alphabet, as a real token would be, with the three characters
    // that every query form treats differently.
    unsigned char random[6];
    RAND_bytes(random, sizeof random);
    static const char hex[] = "0123456789abcdef";
    // The token is a fixed prefix, 12 hex digits from 6 random bytes, then "/", the serial and
    // "==". The third generated token ends in "/3==". The serial keeps generated tokens distinct
    // even if the random bytes repeat.
    token = "Vq+";
    for (unsigned char b : random) {
      token += hex[b >> 4];
      token += hex[b & 15];
    }
    token += "/" + std::to_string(++serial_) + "==";
  }
  issued_.push_back(token);
  return token;
}

void ControlEndpoints::record_release(ReleaseRecord record) {
  std::lock_guard lock(mutex_);
  releases_.push_back(std::move(record));
}

std::shared_ptr<ControlEndpoints> install_control_endpoints(SimPhone& phone, std::shared_ptr<TokenBook> book,
                                                            ControlScript script) {
  auto control = std::make_shared<ControlEndpoints>();
  // The script is moved in through `update` so the write happens under the lock.
  control->update([&](ControlScript& s) { s = std::move(script); });
  const auto json_reply = [](Connection& c, int status, const nlohmann::json& value) {
    c.reply(status, value.dump(), "application/json");
  };

  phone.set_handler(
      control_port, "/control/request", [endpoints = control, book, json_reply](const Request&, Connection& c) {
        const ControlScript s = endpoints->script();
        // This check comes before the delay, so a request that gets no reply is held at once
        // rather than after the answer delay.
        if (s.request == RequestAnswer::no_reply) return c.hold();
        // If the sleep reports failure, the handler ends without sending anything.
        if (s.answer_delay_sec > 0 && !c.sleep(s.answer_delay_sec)) return;
        switch (s.request) {
          case RequestAnswer::approve: {
            const std::string token = endpoints->issue_token();
            // Making the token current here is what lets `/control/state`, the key commands and
            // the release accept it.
            book->issue(token);
            json_reply(c, 200, {{"control_token", token}});
            return;
          }
          case RequestAnswer::reject:
            json_reply(c, s.refusal_status, {{"message", s.message}});
            return;
          case RequestAnswer::approve_without_token:
            json_reply(c, 200, s.message.empty() ? nlohmann::json::object() : nlohmann::json{{"message", s.message}});
            return;
          case RequestAnswer::unavailable:
            json_reply(c, 503, {{"message", "Accessibility service is not enabled"}});
            return;
          case RequestAnswer::not_json:
            c.reply(200, s.body, "text/plain; charset=utf-8");
            return;
          // This case is already answered by the hold above; it keeps the switch complete.
          case RequestAnswer::no_reply:
            return;
        }
      });

  phone.set_handler(control_port, "/control/state",
                    [endpoints = control, book, json_reply](const Request& req, Connection& c) {
                      // A missing `control_token` parameter is checked as the empty string.
                      if (!book->is_current(req.query_value("control_token").value_or(""))) {
                        json_reply(c, 403, {{"message", "Invalid control token"}});
                      } else if (endpoints->script().state_unavailable) {
                        json_reply(c, 503, {{"message", "Accessibility service is not enabled"}});
                      } else {
                        json_reply(c, 200, {{"approved", true}});
                      }
                    });

  phone.set_handler(
      control_port, "/control/release", [endpoints = control, book, json_reply](const Request& req, Connection& c) {
        const std::string token = req.query_value("control_token").value_or("");
        // The revoke happens before the release is recorded and before any reply. The token stops
        // working even if the release never answers or answers slowly.
        const bool matched = book->is_current(token);
        if (matched) book->revoke();
        endpoints->record_release({token, matched});
        const ControlScript s = endpoints->script();
        if (s.release_no_reply) return c.hold();
        if (s.release_byte_interval_sec > 0) {
          const std::string body = nlohmann::json{{"released", matched}}.dump();
          // The head announces the full Content-Length, then the body follows one byte at a time
          // with a pause before each byte. `{"released":true}` is 17 bytes, so at 0.1 s per byte
          // the body takes about 1.7 s.
          if (!c.send_head(200, {{"Content-Type", "application/json"}}, Framing::content_length, body.size())) return;
          for (char b : body)
            if (!c.sleep(s.release_byte_interval_sec) || !c.write(std::string_view(&b, 1))) return;
          return;
        }
        json_reply(c, 200, {{"released", matched}});
      });

  for (const char* path : {"/back", "/home", "/recent"}) {
    // `path` points at a string literal, so the captured pointer stays valid for the handler's
    // lifetime.
    phone.set_handler(control_port, path, [endpoints = control, book, path](const Request& req, Connection& c) {
      const ControlScript s = endpoints->script();
      if (!book->is_current(req.query_value("control_token").value_or(""))) {
        c.reply(403, "Invalid control token");
      } else if (s.commands_unavailable) {
        c.reply(503, "Accessibility service is not enabled");
      } else {
        // `path + 1` skips the leading slash, so "/home" answers "home done".
        c.reply(200, s.command_body.empty() ? std::string(path + 1) + " done" : s.command_body);
      }
    });
  }
  return control;
}

}  // namespace velquora::sim
