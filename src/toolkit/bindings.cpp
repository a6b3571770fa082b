// Event bindings and window-manager protocol handlers, and forgetting them
// once their window is gone.
#include <vector>

#include "toolkit/app_state.h"

namespace tk {

namespace {

// The event fields a handler can read, in the order in which the bind script
// asks Tk for them and the handler's words are decoded: one table for both.
struct EventField {
  const char* substitution;
  std::string Event::*text = nullptr;
  int Event::*number = nullptr;
};

constexpr EventField kEventFields[] = {
    {"%W", &Event::widget, nullptr},    {"%x", nullptr, &Event::x},          {"%y", nullptr, &Event::y},
    {"%X", nullptr, &Event::x_root},    {"%Y", nullptr, &Event::y_root},     {"%K", &Event::keysym, nullptr},
    {"%A", &Event::char_text, nullptr}, {"%k", nullptr, &Event::keycode},    {"%s", nullptr, &Event::state},
    {"%d", &Event::detail, nullptr},    {"%N", nullptr, &Event::keysym_num}, {"%T", &Event::type, nullptr},
};

std::string binding_script(const std::string& command, bool add) {
  // Only our own command name and Tk's % fields: Tk quotes every
  // substituted value as a list element.
  std::string script = (add ? "+" : "") + command;
  for (const EventField& f : kEventFields) script += std::string(" ") + f.substitution;
  return script;
}

Event decode_event(int objc, Tcl_Obj* const objv[]) {
  Event ev;
  for (int i = 0; i < static_cast<int>(std::size(kEventFields)) && i + 1 < objc; ++i) {
    const EventField& f = kEventFields[i];
    Tcl_Obj* word = objv[i + 1];
    if (f.text) {
      ev.*f.text = Obj(word).str();
    } else {
      int v = 0;
      // Fields that do not apply to an event type come as "??": left 0.
      if (Tcl_GetIntFromObj(nullptr, word, &v) == TCL_OK) ev.*f.number = v;
    }
  }
  return ev;
}

int binding_trampoline(ClientData cd, Tcl_Interp* interp, int objc, Tcl_Obj* const objv[]) {
  auto* handler = static_cast<Handler*>(cd);
  try {
    Flow flow = (*handler)(decode_event(objc, objv));
    Tcl_ResetResult(interp);
    return flow == Flow::consume ? TCL_BREAK : TCL_OK;
  } catch (...) {
    return report_exception(interp);
  }
}

}  // namespace

void App::bind(const std::string& tag, const std::string& event, Handler handler, bool add) {
  require_main_thread("App::bind", event);
  std::string name = make_name("bind");
  Tcl_CreateObjCommand(interp_, name.c_str(), &binding_trampoline, new Handler(std::move(handler)),
                       &delete_client_data<Handler>);
  try {
    call({"bind", tag, event, binding_script(name, add)});
  } catch (...) {
    delete_command(name);
    throw;
  }
  if (add) {
    state_->added_binding_commands.emplace_back(tag, name);
  } else {
    auto key = std::make_pair(tag, event);
    auto it = state_->binding_commands.find(key);
    if (it != state_->binding_commands.end()) retire_commands({it->second});
    state_->binding_commands[key] = name;
  }
}

void App::protocol(const std::string& window, const std::string& name, Callback fn) {
  std::string cmd = create_command("protocol", [fn = std::move(fn)](const std::vector<Obj>&) {
    fn();
    return Obj();
  });
  call({"wm", "protocol", window, name, cmd});
  auto key = std::make_pair(window, name);
  auto it = state_->protocol_commands.find(key);
  if (it != state_->protocol_commands.end()) retire_commands({it->second});
  state_->protocol_commands[key] = cmd;
}

void App::forget_handlers(const std::string& window) noexcept {
  require_main_thread("App::forget_handlers", window);
  auto inside = [&](const std::string& tag) {
    return tag == window ||
           (tag.size() > window.size() && tag.compare(0, window.size(), window) == 0 && tag[window.size()] == '.');
  };
  std::vector<std::string> retired;
  for (auto* map : {&state_->binding_commands, &state_->protocol_commands}) {
    for (auto it = map->begin(); it != map->end();) {
      if (inside(it->first.first)) {
        retired.push_back(it->second);
        it = map->erase(it);
      } else {
        ++it;
      }
    }
  }
  auto& added = state_->added_binding_commands;
  for (auto it = added.begin(); it != added.end();) {
    if (inside(it->first)) {
      retired.push_back(it->second);
      it = added.erase(it);
    } else {
      ++it;
    }
  }
  retire_commands(std::move(retired));
}

void App::retire_commands(std::vector<std::string> names) noexcept {
  if (names.empty()) return;
  // One of them may be running right now (a close box closing its own
  // window): Tcl would free its callable mid-call, so wait for idle time.
  try {
    after_idle([this, names = std::move(names)] {
      for (const std::string& n : names) delete_command(n);
    });
  } catch (...) {
  }
}

}  // namespace tk
