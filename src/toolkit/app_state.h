// Internal to the toolkit layer: what App keeps beside the interpreter.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "toolkit/tk.h"

namespace tk {

struct TimerEntry {
  std::string id;
  Callback fn;
  Tcl_TimerToken token = nullptr;
  bool idle = false;
  AppState* state = nullptr;
};

struct TraceEntry {
  std::function<void()> fn;
};

struct AppState {
  std::thread::id main_thread;
  std::map<std::string, std::unique_ptr<TimerEntry>> timers;
  std::vector<std::unique_ptr<TraceEntry>> traces;
  // The command currently serving (tag, event) so that a replacing bind
  // does not leave the old one behind.
  std::map<std::pair<std::string, std::string>, std::string> binding_commands;
  std::map<std::pair<std::string, std::string>, std::string> protocol_commands;
  // Bindings added beside others ("+"): (tag, command).
  std::vector<std::pair<std::string, std::string>> added_binding_commands;
};

// Tcl's command-deletion callback for a heap-allocated T.
template <typename T>
void delete_client_data(ClientData cd) {
  delete static_cast<T*>(cd);
}

// Leaves a C++ exception as the interpreter's error result.
int report_exception(Tcl_Interp* interp) noexcept;

}  // namespace tk
