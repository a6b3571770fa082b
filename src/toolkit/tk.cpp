/*
 * Wraps one Tcl interpreter with Tk loaded behind App. Text is converted between external UTF-8
 * and Tcl's internal form at every boundary, and Tcl values are held through reference-counted Obj
 * handles. C++ callables become Tcl commands through a single trampoline, which decodes plain
 * arguments or bind-script event fields and turns exceptions into Tcl errors. Timers, idle calls,
 * variable traces and replaced or forgotten handler commands are tracked in AppState so the App
 * can cancel or free them. Photos share a State that deletes the Tk image when the last copy goes,
 * unless the App's alive token has already expired.
 */
#include "toolkit/tk.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cctype>
#include <map>
#include <mutex>
#include <thread>

#include "toolkit/post_queue.h"

namespace tk {

// ---------------------------------------------------------------- encoding

namespace {

// The encoding handle is looked up on the first call only and then kept for the rest of the
// process.
Tcl_Encoding utf8_encoding() {
  static Tcl_Encoding enc = Tcl_GetEncoding(nullptr, "utf-8");
  return enc;
}

// Plain ASCII without NUL is the same in both forms: skip the conversion.
bool plain_ascii(std::string_view s) {
  // Any NUL or byte at or above 0x80 forces a conversion, because Tcl's internal form encodes NUL
  // as two bytes; "abc" passes, "é" (0xC3 0xA9) does not.
  for (unsigned char c : s) {
    if (c == 0 || c >= 0x80) return false;
  }
  return true;
}

}  // namespace

namespace {

using Convert = char* (*)(Tcl_Encoding, const char*, int, Tcl_DString*);

// The DString is filled by fn, its bytes are copied into out, and then it is freed, so the
// returned string owns its data; the length is cast to int, so text must fit Tcl's int sizes.
std::string convert(Convert fn, std::string_view text) {
  if (plain_ascii(text)) return std::string(text);
  Tcl_DString ds;
  fn(utf8_encoding(), text.data(), static_cast<int>(text.size()), &ds);
  std::string out(Tcl_DStringValue(&ds), static_cast<size_t>(Tcl_DStringLength(&ds)));
  Tcl_DStringFree(&ds);
  return out;
}

}  // namespace

std::string to_tcl_utf(std::string_view utf8) { return convert(&Tcl_ExternalToUtfDString, utf8); }

std::string from_tcl_utf(std::string_view tcl) { return convert(&Tcl_UtfToExternalDString, tcl); }

// --------------------------------------------------------------------- Obj

Obj::Obj(Tcl_Obj* o) : obj_(o) {
  // A null pointer stays null, and a null Obj reads as empty text; otherwise the handle owns one
  // reference, so a fresh object from a Tcl_New* call starts at count one.
  if (obj_) Tcl_IncrRefCount(obj_);
}
// The text is converted first, and the reference taken here is the one the destructor gives back.
Obj::Obj(std::string_view text) {
  std::string t = to_tcl_utf(text);
  obj_ = Tcl_NewStringObj(t.data(), static_cast<int>(t.size()));
  Tcl_IncrRefCount(obj_);
}
Obj::Obj(const char* text) : Obj(std::string_view(text)) {}
Obj::Obj(const std::string& text) : Obj(std::string_view(text)) {}
Obj::Obj(int value) : Obj(Tcl_NewIntObj(value)) {}
Obj::Obj(long value) : Obj(Tcl_NewLongObj(value)) {}
Obj::Obj(long long value) : Obj(Tcl_NewWideIntObj(static_cast<Tcl_WideInt>(value))) {}
Obj::Obj(double value) : Obj(Tcl_NewDoubleObj(value)) {}
Obj::Obj(bool value) : Obj(Tcl_NewBooleanObj(value ? 1 : 0)) {}
Obj::Obj(const Obj& other) : obj_(other.obj_) {
  if (obj_) Tcl_IncrRefCount(obj_);
}
// The moved-from handle is left null, so its destructor releases nothing.
Obj::Obj(Obj&& other) noexcept : obj_(other.obj_) { other.obj_ = nullptr; }
// Copy-and-swap: the by-value parameter already holds the new reference, and the old one is
// released when the parameter is destroyed at return.
Obj& Obj::operator=(Obj other) noexcept {
  std::swap(obj_, other.obj_);
  return *this;
}
Obj::~Obj() {
  if (obj_) Tcl_DecrRefCount(obj_);
}

Obj Obj::list(std::initializer_list<Obj> items) {
  return list(std::vector<Obj>(items));
}

// Tcl_NewListObj takes its own references to the elements, so the Obj items may drop theirs
// afterwards.
Obj Obj::list(const std::vector<Obj>& items) {
  std::vector<Tcl_Obj*> raw;
  raw.reserve(items.size());
  for (const Obj& o : items) raw.push_back(o.get());
  return Obj(Tcl_NewListObj(static_cast<int>(raw.size()), raw.data()));
}

// Returns Tcl's internal bytes unconverted; str() below is the form for C++ callers.
std::string Obj::tcl_str() const {
  if (!obj_) return {};
  int len = 0;
  const char* s = Tcl_GetStringFromObj(obj_, &len);
  return std::string(s, static_cast<size_t>(len));
}

std::string Obj::str() const { return from_tcl_utf(tcl_str()); }

// --------------------------------------------------------------------- App

namespace {

// create_command fills only fn and bind fills only handler; the trampoline takes the event path
// whenever handler is non-empty.
struct CommandEntry {
  App::CommandFn fn;
  // Binding commands return Flow and may ask for "break".
  Handler handler;
};

int command_trampoline(ClientData cd, Tcl_Interp* interp, int objc, Tcl_Obj* const objv[]) {
  auto* entry = static_cast<CommandEntry*>(cd);
  std::vector<Obj> args;
  args.reserve(static_cast<size_t>(objc > 0 ? objc - 1 : 0));
  for (int i = 1; i < objc; ++i) args.emplace_back(objv[i]);
  try {
    if (entry->handler) {
      Event ev;
      auto num = [&](size_t i) {
        if (i >= args.size()) return 0;
        int v = 0;
        if (Tcl_GetIntFromObj(nullptr, args[i].get(), &v) != TCL_OK) return 0;
        return v;
      };
      auto text = [&](size_t i) { return i < args.size() ? args[i].str() : std::string(); };
      ev.widget = text(0);
      ev.x = num(1);
      ev.y = num(2);
      ev.x_root = num(3);
      ev.y_root = num(4);
      ev.keysym = text(5);
      ev.char_text = text(6);
      ev.keycode = num(7);
      ev.state = num(8);
      ev.detail = text(9);
      ev.keysym_num = num(10);
      ev.type = text(11);
      Flow flow = entry->handler(ev);
      Tcl_ResetResult(interp);
      // Returning TCL_BREAK from a binding stops Tk from running the remaining bindings for this
      // event.
      return flow == Flow::consume ? TCL_BREAK : TCL_OK;
    }
    Obj result = entry->fn(args);
    // A null result leaves the interpreter result empty rather than setting a null object.
    if (result) Tcl_SetObjResult(interp, result.get());
    else Tcl_ResetResult(interp);
    return TCL_OK;
  } catch (const std::exception& e) {
    // Inside a binding this error reaches the bgerror command installed by the constructor, which
    // prints it to stderr.
    Tcl_SetObjResult(interp, Obj(std::string(e.what())).get());
    return TCL_ERROR;
  } catch (...) {
    Tcl_SetObjResult(interp, Obj("unknown C++ exception").get());
    return TCL_ERROR;
  }
}

// Tcl calls this when the command is deleted, whether one by one or with the interpreter, so each
// entry lives exactly as long as its command.
void command_deleted(ClientData cd) { delete static_cast<CommandEntry*>(cd); }

// id is the key in AppState::timers; state lets fire_timer reach that map without an App; idle
// picks the cancel call.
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

}  // namespace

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

namespace {

// The entry is moved out of the map and erased before fn runs, so fn may cancel its own id (a
// no-op) or add timers without disturbing it; owned keeps it alive until fn returns.
void fire_timer(ClientData cd) {
  auto* t = static_cast<TimerEntry*>(cd);
  AppState* st = t->state;
  auto it = st->timers.find(t->id);
  if (it == st->timers.end()) return;
  std::unique_ptr<TimerEntry> owned = std::move(it->second);
  st->timers.erase(it);
  try {
    owned->fn();
  } catch (const std::exception& e) {
    // No caller is waiting on a timer, so failures are only printed.
    std::fprintf(stderr, "timer callback failed: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "timer callback failed\n");
  }
}

// Returning null tells Tcl the write stands; a failing fn is printed and the new value is kept.
char* trace_proc(ClientData cd, Tcl_Interp* /*interp*/, const char* /*n1*/, const char* /*n2*/,
                 int /*flags*/) {
  auto* t = static_cast<TraceEntry*>(cd);
  try {
    t->fn();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "variable trace failed: %s\n", e.what());
  } catch (...) {
  }
  return nullptr;
}

// Process-wide, so Tcl_FindExecutable runs once however many App objects are made.
std::once_flag tcl_process_init;

}  // namespace

// The thread that constructs the App is recorded as its main thread.
App::App() : alive_(std::make_shared<bool>(true)), state_(std::make_unique<AppState>()) {
  std::call_once(tcl_process_init, [] { Tcl_FindExecutable(nullptr); });
  state_->main_thread = std::this_thread::get_id();
  interp_ = Tcl_CreateInterp();
  if (Tcl_Init(interp_) != TCL_OK || Tk_Init(interp_) != TCL_OK) {
    // The message is copied out before the interpreter that holds it is deleted.
    std::string msg = Obj(Tcl_GetObjResult(interp_)).str();
    Tcl_DeleteInterp(interp_);
    interp_ = nullptr;
    throw TclError(msg);
  }
  // A failing handler must never pop up Tk's background-error dialog: report
  // it on standard error and let the event loop go on.
  std::string bgerror = create_command("bgerror", [](const std::vector<Obj>& args) {
    std::fprintf(stderr, "background error: %s\n", args.empty() ? "" : args[0].str().c_str());
    return Obj();
  });
  // An empty path names the current interpreter, so uncaught background errors go to the command
  // above.
  call({"interp", "bgerror", "", bgerror});
  queue_ = std::make_shared<PostQueue>(interp_);
  // Work posted for a program whose root window is gone has nothing left to
  // act on: drop it, and everything posted later.
  bind(".", "<Destroy>", [q = std::weak_ptr<PostQueue>(queue_)](const Event& e) {
    // A <Destroy> binding on "." also fires for every widget inside the main toplevel, since "."
    // is among their bind tags; only the root's own destruction closes the queue. The weak pointer
    // keeps the binding from holding the queue alive.
    if (e.widget == ".") {
      if (auto queue = q.lock()) queue->close();
    }
    return Flow::go_on;
  }, /*add=*/true);
}

// Order matters: the queue closes so no posted work runs, timers are cancelled while the
// interpreter still exists, and alive_ is reset so any surviving Photo State skips its image
// delete before the interpreter and its commands are destroyed.
App::~App() {
  if (queue_) queue_->close();
  for (auto& [id, t] : state_->timers) {
    if (t->idle) Tcl_CancelIdleCall(&fire_timer, t.get());
    else Tcl_DeleteTimerHandler(t->token);
  }
  state_->timers.clear();
  alive_.reset();
  if (interp_) {
    try_call({"destroy", "."});
    Tcl_DeleteInterp(interp_);
    interp_ = nullptr;
  }
}

bool App::is_main_thread() const { return std::this_thread::get_id() == state_->main_thread; }

Obj App::call(std::initializer_list<Obj> words) { return call(std::vector<Obj>(words)); }

// Words go to Tcl as separate words without re-parsing, so text holding spaces or braces needs no
// quoting; TCL_EVAL_GLOBAL runs them at global level.
Obj App::call(const std::vector<Obj>& words) {
  std::vector<Tcl_Obj*> raw;
  raw.reserve(words.size());
  for (const Obj& o : words) raw.push_back(o.get());
  int rc = Tcl_EvalObjv(interp_, static_cast<int>(raw.size()), raw.data(), TCL_EVAL_GLOBAL);
  // The result is taken before the check, so a failed call still reads its message from it.
  Obj result(Tcl_GetObjResult(interp_));
  if (rc != TCL_OK) throw TclError(result.str());
  return result;
}

int App::call_int(std::initializer_list<Obj> words) {
  Obj r = call(words);
  int v = 0;
  if (Tcl_GetIntFromObj(interp_, r.get(), &v) != TCL_OK) {
    throw TclError(Obj(Tcl_GetObjResult(interp_)).str());
  }
  return v;
}

// Any exception, TclError or not, yields false.
bool App::try_call(std::initializer_list<Obj> words) noexcept {
  try {
    call(words);
    return true;
  } catch (...) {
    return false;
  }
}

void App::set_var(const std::string& name, const Obj& value) {
  // TCL_LEAVE_ERR_MSG puts the reason in the interpreter result, which becomes the TclError text.
  if (!Tcl_SetVar2Ex(interp_, name.c_str(), nullptr, value.get(), TCL_GLOBAL_ONLY | TCL_LEAVE_ERR_MSG)) {
    throw TclError(Obj(Tcl_GetObjResult(interp_)).str());
  }
}

Obj App::get_var(const std::string& name) {
  Tcl_Obj* v = Tcl_GetVar2Ex(interp_, name.c_str(), nullptr, TCL_GLOBAL_ONLY | TCL_LEAVE_ERR_MSG);
  if (!v) throw TclError(Obj(Tcl_GetObjResult(interp_)).str());
  return Obj(v);
}

std::string App::make_name(const std::string& hint) {
  std::string clean;
  // Characters other than letters, digits and '_' become '_'; with hint "bind" and next_id_ at 6
  // the name ends in "_bind_7". The counter is shared with timer ids, so every name differs.
  for (char c : hint) clean += (std::isalnum(static_cast<unsigned char>(c)) || c == '_') ? c : '_';
  return "::velquora_" + clean + "_" + std::to_string(++next_id_);
}

std::string App::create_command(const std::string& name_hint, CommandFn fn) {
  std::string name = make_name(name_hint);
  // From here the command owns entry: command_deleted frees it.
  auto* entry = new CommandEntry{std::move(fn), {}};
  Tcl_CreateObjCommand(interp_, name.c_str(), &command_trampoline, entry, &command_deleted);
  return name;
}

void App::delete_command(const std::string& name) noexcept {
  if (interp_) Tcl_DeleteCommand(interp_, name.c_str());
}

std::string App::after(int ms, Callback fn) {
  auto t = std::make_unique<TimerEntry>();
  t->id = "velquora-after#" + std::to_string(++next_id_);
  t->fn = std::move(fn);
  t->state = state_.get();
  // Negative delays are clamped to 0; the map owns the entry and the returned id is the handle for
  // cancel.
  t->token = Tcl_CreateTimerHandler(ms < 0 ? 0 : ms, &fire_timer, t.get());
  std::string id = t->id;
  state_->timers.emplace(id, std::move(t));
  return id;
}

std::string App::after_idle(Callback fn) {
  auto t = std::make_unique<TimerEntry>();
  t->id = "velquora-idle#" + std::to_string(++next_id_);
  t->fn = std::move(fn);
  t->state = state_.get();
  t->idle = true;
  // Idle entries have no token; cancel and the destructor use the function and pointer pair
  // instead.
  Tcl_DoWhenIdle(&fire_timer, t.get());
  std::string id = t->id;
  state_->timers.emplace(id, std::move(t));
  return id;
}

// Ids that are unknown or have already fired are ignored, since fire_timer erases its entry before
// running.
void App::cancel(const std::string& id) noexcept {
  auto it = state_->timers.find(id);
  if (it == state_->timers.end()) return;
  if (it->second->idle) Tcl_CancelIdleCall(&fire_timer, it->second.get());
  else Tcl_DeleteTimerHandler(it->second->token);
  state_->timers.erase(it);
}

// Each bind gets a fresh command. If Tk rejects the bind, the command is deleted and the error
// rethrown. A replacing bind retires the command that served (tag, event) before; added bindings
// are recorded by tag only, for forget_handlers.
void App::bind(const std::string& tag, const std::string& event, Handler handler, bool add) {
  std::string name = make_name("bind");
  auto* entry = new CommandEntry{{}, std::move(handler)};
  Tcl_CreateObjCommand(interp_, name.c_str(), &command_trampoline, entry, &command_deleted);
  // The script holds only our own command name and Tk's % fields; Tk quotes
  // every substituted value as a list element.
  std::string script = (add ? "+" : "") + name + " %W %x %y %X %Y %K %A %k %s %d %N %T";
  try {
    call({"bind", tag, event, script});
  } catch (...) {
    delete_command(name);
    throw;
  }
  auto key = std::make_pair(tag, event);
  if (add) {
    state_->added_binding_commands.emplace_back(tag, name);
  } else {
    auto it = state_->binding_commands.find(key);
    if (it != state_->binding_commands.end()) retire_commands({it->second});
    state_->binding_commands[key] = name;
  }
}

// The command for the same (window, name) before is retired only after wm protocol accepts the new
// one.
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
  // Matches the window and its descendants by path: for ".a", both ".a" and ".a.b" match, but
  // ".ab" does not.
  auto inside = [&](const std::string& tag) {
    return tag == window || (tag.size() > window.size() && tag.compare(0, window.size(), window) == 0 &&
                             tag[window.size()] == '.');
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
  // All matched commands are deleted together at idle time, not here.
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

bool App::exists(const std::string& path) noexcept {
  // An empty path is answered without asking Tk, and any error reads as "does not exist".
  if (path.empty()) return false;
  try {
    return call_int({"winfo", "exists", path}) != 0;
  } catch (...) {
    return false;
  }
}

void App::update_idletasks() { call({"update", "idletasks"}); }

std::string App::message_box(const std::string& type, const std::string& icon, const std::string& title,
                             const std::string& message, const std::string& parent) {
  std::vector<Obj> words{"tk_messageBox", "-type", type, "-icon", icon, "-title", title, "-message", message};
  // -parent is added only for an existing window; the result is the name of the button pressed.
  if (!parent.empty() && exists(parent)) {
    words.emplace_back("-parent");
    words.emplace_back(parent);
  }
  return call(words).str();
}

// Returns once Tk has no main windows left.
void App::main_loop() { Tk_MainLoop(); }

// Polls pred between non-blocking event passes, sleeping 1 ms when no event was ready. At the
// deadline pred is checked once more, so timeout 0 checks it twice and handles no events.
bool App::run_until(const std::function<bool()>& pred, int timeout_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return pred();
    if (!Tcl_DoOneEvent(TCL_ALL_EVENTS | TCL_DONT_WAIT)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  return true;
}

// ----------------------------------------------------------------- TextVar

TextVar::TextVar(App& app, const std::string& name, const std::string& initial) : app_(&app), name_(name) {
  set(initial);
}

// The value is read from the global variable and converted to external UTF-8.
std::string TextVar::get() const { return app_->get_var(name_).str(); }

void TextVar::set(const std::string& value) { app_->set_var(name_, Obj(value)); }

void TextVar::trace_write(std::function<void()> fn) {
  auto entry = std::make_unique<TraceEntry>();
  entry->fn = std::move(fn);
  // The TraceEntry is owned by the App's state, not the TextVar, so the pointer Tcl holds outlives
  // the TextVar; if the trace fails, entry is freed on the throw.
  if (Tcl_TraceVar2(app_->interp(), name_.c_str(), nullptr, TCL_GLOBAL_ONLY | TCL_TRACE_WRITES, &trace_proc,
                    entry.get()) != TCL_OK) {
    throw TclError(Obj(Tcl_GetObjResult(app_->interp())).str());
  }
  app_->state_->traces.push_back(std::move(entry));
}

// ------------------------------------------------------------------- Photo

struct Photo::State {
  App* app = nullptr;
  std::weak_ptr<bool> alive;
  std::string name;
  // An expired alive token means the App is gone, so nothing is deleted.
  ~State() {
    if (!alive.expired()) app->try_call({"image", "delete", name});
  }
};

namespace {

// rgb must hold width*height packed RGB bytes, rows width*3 apart; the whole block goes to the
// image's top-left corner.
int put_block(Tcl_Interp* interp, Tk_PhotoHandle handle, const unsigned char* rgb, int width, int height) {
  Tk_PhotoImageBlock block;
  block.pixelPtr = const_cast<unsigned char*>(rgb);
  block.width = width;
  block.height = height;
  block.pitch = width * 3;
  block.pixelSize = 3;
  block.offset[0] = 0;
  block.offset[1] = 1;
  block.offset[2] = 2;
  block.offset[3] = 3;  // beyond the pixel: no alpha channel
  return Tk_PhotoPutBlock(interp, handle, &block, 0, 0, width, height, TK_PHOTO_COMPOSITE_SET);
}

}  // namespace

Photo Photo::from_rgb(App& app, const unsigned char* rgb, int width, int height) {
  // st reaches the Photo only on success; on a throw it is destroyed here, and its destructor
  // deletes the half-made image.
  auto st = std::make_shared<State>();
  st->app = &app;
  st->alive = app.alive_token();
  st->name = app.call({"image", "create", "photo", "-width", width, "-height", height}).str();
  Tk_PhotoHandle handle = Tk_FindPhoto(app.interp(), st->name.c_str());
  if (!handle) throw TclError("photo image vanished");
  if (put_block(app.interp(), handle, rgb, width, height) != TCL_OK) {
    throw TclError(Obj(Tcl_GetObjResult(app.interp())).str());
  }
  Photo p;
  p.state_ = std::move(st);
  return p;
}

bool Photo::put_rgb(const unsigned char* rgb, int width, int height) noexcept {
  if (!state_ || state_->alive.expired()) return false;
  Tcl_Interp* interp = state_->app->interp();
  Tk_PhotoHandle handle = Tk_FindPhoto(interp, state_->name.c_str());
  if (!handle) return false;
  int w = 0, h = 0;
  Tk_PhotoGetSize(handle, &w, &h);
  // A buffer shaped differently from the image is refused, not written.
  if (w != width || h != height) return false;
  return put_block(interp, handle, rgb, width, height) == TCL_OK;
}

const std::string& Photo::name() const {
  // A default Photo returns a static empty string, so the reference stays valid.
  static const std::string empty;
  return state_ ? state_->name : empty;
}

}  // namespace tk
