// The interpreter with Tk loaded: calls, variables, commands, timers and the
// event loop.
#include <X11/Xlib.h>
#include <pthread.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <sstream>
#include <thread>

#include "toolkit/app_state.h"
#include "toolkit/post_queue.h"

namespace tk {

// Must run inside a catch handler: the bare throw rethrows the exception being handled, its
// message (or a fixed text) becomes the interpreter result, and TCL_ERROR goes back to Tcl.
int report_exception(Tcl_Interp* interp) noexcept {
  try {
    throw;
  } catch (const std::exception& e) {
    Tcl_SetObjResult(interp, Obj(std::string(e.what())).get());
  } catch (...) {
    Tcl_SetObjResult(interp, Obj("unknown C++ exception").get());
  }
  return TCL_ERROR;
}

namespace {

// Dispatches every command made by create_command: the client data is its heap CommandFn, objv[0]
// (the command's own name) is left out, an empty Obj clears the result, and any exception becomes
// TCL_ERROR with its message.
int command_trampoline(ClientData cd, Tcl_Interp* interp, int objc, Tcl_Obj* const objv[]) {
  auto* fn = static_cast<App::CommandFn*>(cd);
  std::vector<Obj> args;
  args.reserve(static_cast<size_t>(objc > 0 ? objc - 1 : 0));
  for (int i = 1; i < objc; ++i) args.emplace_back(objv[i]);
  try {
    Obj result = (*fn)(args);
    if (result)
      Tcl_SetObjResult(interp, result.get());
    else
      Tcl_ResetResult(interp);
    return TCL_OK;
  } catch (...) {
    return report_exception(interp);
  }
}

// Serves both timers and idle calls. The entry is moved out of the map before its callback runs,
// so the callback may schedule or cancel freely (cancelling its own id finds nothing); exceptions
// are printed, never passed into Tcl.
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
    std::fprintf(stderr, "timer callback failed: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "timer callback failed\n");
  }
}

// Returning null lets the write stand; callback failures are printed, or dropped when not a
// std::exception.
char* trace_proc(ClientData cd, Tcl_Interp* /*interp*/, const char* /*n1*/, const char* /*n2*/, int /*flags*/) {
  auto* t = static_cast<TraceEntry*>(cd);
  try {
    t->fn();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "variable trace failed: %s\n", e.what());
  } catch (...) {
  }
  return nullptr;
}

// The X error handler and Tcl_FindExecutable are process-wide, so only the first App sets them up.
std::once_flag tcl_process_init;
std::atomic<std::uint64_t> x_errors_ignored{0};

// Xlib's default handler prints and exits on any protocol error, such as
// a pixmap of a size the server refuses for a widget with outsized content.
// Tk passes the errors its own handlers do not claim to whichever handler
// was installed before it first registered one, so this one must be in
// place before Tk loads.
int ignore_x_error(Display*, XErrorEvent*) {
  x_errors_ignored.fetch_add(1, std::memory_order_relaxed);
  return 0;
}

}  // namespace

std::uint64_t ignored_x_errors() noexcept {
  return x_errors_ignored.load(std::memory_order_relaxed);
}

// Order matters: process set-up, argv0 before Tcl_Init and Tk_Init so the root gets its instance
// name, then the class, the background-error handler and the post queue. A failed init deletes the
// interpreter and throws Tcl's message.
App::App(const std::string& window_class)
    : window_class_(window_class), alive_(std::make_shared<bool>(true)), state_(std::make_unique<AppState>()) {
  std::call_once(tcl_process_init, [] {
    XSetErrorHandler(&ignore_x_error);
    Tcl_FindExecutable(nullptr);
  });
  // The constructing thread becomes the one require_main_thread compares against.
  state_->main_thread = std::this_thread::get_id();
  interp_ = Tcl_CreateInterp();
  // Tk names the root window after argv0 (WM_CLASS instance) and would call
  // its class "Tk" without one; the class is set outright after loading, so
  // it does not hang on whatever name Tk settles on.
  std::string instance;
  for (char c : window_class) instance += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  Tcl_SetVar2Ex(interp_, "argv0", nullptr, Obj(instance).get(), TCL_GLOBAL_ONLY);
  if (Tcl_Init(interp_) != TCL_OK || Tk_Init(interp_) != TCL_OK) {
    std::string msg = Obj(Tcl_GetObjResult(interp_)).str();
    Tcl_DeleteInterp(interp_);
    interp_ = nullptr;
    throw TclError(msg);
  }
  Tk_SetClass(Tk_MainWindow(interp_), to_tcl_utf(window_class).c_str());
  // A failing handler must never pop up Tk's background-error dialog: report
  // it on standard error and let the event loop go on.
  std::string bgerror = create_command("bgerror", [](const std::vector<Obj>& args) {
    std::fprintf(stderr, "background error: %s\n", args.empty() ? "" : args[0].str().c_str());
    return Obj();
  });
  call({"interp", "bgerror", "", bgerror});
  queue_ = std::make_shared<PostQueue>(interp_);
  // Work posted for a program whose root window is gone has nothing left to
  // act on: drop it, and everything posted later.
  bind(
      ".", "<Destroy>",
      [q = std::weak_ptr<PostQueue>(queue_)](const Event& e) {
        // A binding on "." also sees the <Destroy> of every widget inside it; only the root's own
        // closes the queue. The weak_ptr keeps the binding from holding the queue alive.
        if (e.widget == ".") {
          if (auto queue = q.lock()) queue->close();
        }
        return Flow::go_on;
      },
      /*add=*/true);
}

// Order matters: the queue closes so no posted work runs, every pending timer and idle call is
// unregistered so Tcl never calls fire_timer on a freed entry, then the root window and the
// interpreter go.
App::~App() {
  if (queue_) queue_->close();
  for (auto& [id, t] : state_->timers) {
    if (t->idle)
      Tcl_CancelIdleCall(&fire_timer, t.get());
    else
      Tcl_DeleteTimerHandler(t->token);
  }
  state_->timers.clear();
  alive_.reset();
  if (interp_) {
    try_call({"destroy", "."});
    Tcl_DeleteInterp(interp_);
    interp_ = nullptr;
  }
}

bool App::is_main_thread() const {
  return std::this_thread::get_id() == state_->main_thread;
}

#ifdef VELQUORA_MAIN_THREAD_CHECK
// Built only with VELQUORA_MAIN_THREAD_CHECK: a call from another thread prints the call, its
// detail, the calling thread's id and name and the main thread's id, then aborts.
void App::require_main_thread(const char* call, std::string_view detail) const noexcept {
  if (is_main_thread()) return;
  char name[64] = "";
  pthread_getname_np(pthread_self(), name, sizeof name);
  std::ostringstream out;
  out << "toolkit call " << call;
  if (!detail.empty()) out << " (" << detail << ")";
  out << " from thread " << std::this_thread::get_id() << " \"" << name << "\", not the main thread "
      << state_->main_thread << "\n";
  std::fputs(out.str().c_str(), stderr);
  std::fflush(stderr);
  std::abort();
}
#endif

Obj App::call(std::initializer_list<Obj> words) {
  return call(std::vector<Obj>(words));
}

// Each word is its own argument to Tcl_EvalObjv, so no word is parsed again: blanks, braces or "$"
// reach the command as they are. Any code but TCL_OK, break and continue included, throws
// TclError.
Obj App::call(const std::vector<Obj>& words) {
#ifdef VELQUORA_MAIN_THREAD_CHECK
  if (!is_main_thread()) require_main_thread("App::call", words.empty() ? "" : words[0].tcl_str());
#endif
  std::vector<Tcl_Obj*> raw;
  raw.reserve(words.size());
  for (const Obj& o : words) raw.push_back(o.get());
  int rc = Tcl_EvalObjv(interp_, static_cast<int>(raw.size()), raw.data(), TCL_EVAL_GLOBAL);
  Obj result(Tcl_GetObjResult(interp_));
  if (rc != TCL_OK) throw TclError(result.str());
  return result;
}

// A result Tcl cannot read as an integer throws with Tcl's own message.
int App::call_int(std::initializer_list<Obj> words) {
  Obj r = call(words);
  int v = 0;
  if (Tcl_GetIntFromObj(interp_, r.get(), &v) != TCL_OK) {
    throw TclError(Obj(Tcl_GetObjResult(interp_)).str());
  }
  return v;
}

bool App::try_call(std::initializer_list<Obj> words) noexcept {
  try {
    call(words);
    return true;
  } catch (...) {
    return false;
  }
}

void App::set_var(const std::string& name, const Obj& value) {
  require_main_thread("App::set_var", name);
  if (!Tcl_SetVar2Ex(interp_, name.c_str(), nullptr, value.get(), TCL_GLOBAL_ONLY | TCL_LEAVE_ERR_MSG)) {
    throw TclError(Obj(Tcl_GetObjResult(interp_)).str());
  }
}

Obj App::get_var(const std::string& name) {
  require_main_thread("App::get_var", name);
  Tcl_Obj* v = Tcl_GetVar2Ex(interp_, name.c_str(), nullptr, TCL_GLOBAL_ONLY | TCL_LEAVE_ERR_MSG);
  if (!v) throw TclError(Obj(Tcl_GetObjResult(interp_)).str());
  return Obj(v);
}

// Names live in the global namespace and end in a fresh counter value shared with timer ids, so
// equal hints never collide: "on click" with next_id_ at 6 gives "::velquora_on_click_7".
std::string App::make_name(const std::string& hint) {
  std::string clean;
  for (char c : hint) clean += (std::isalnum(static_cast<unsigned char>(c)) || c == '_') ? c : '_';
  return "::velquora_" + clean + "_" + std::to_string(++next_id_);
}

// Tcl owns the heap CommandFn from here and calls delete_client_data on it when the command is
// deleted or the interpreter goes.
std::string App::create_command(const std::string& name_hint, CommandFn fn) {
  require_main_thread("App::create_command", name_hint);
  std::string name = make_name(name_hint);
  Tcl_CreateObjCommand(interp_, name.c_str(), &command_trampoline, new CommandFn(std::move(fn)),
                       &delete_client_data<CommandFn>);
  return name;
}

void App::delete_command(const std::string& name) noexcept {
  require_main_thread("App::delete_command", name);
  if (interp_) Tcl_DeleteCommand(interp_, name.c_str());
}

// A negative delay is clamped to 0. The map's unique_ptr keeps the entry Tcl holds a raw pointer
// to alive until fire_timer or cancel removes it.
std::string App::after(int ms, Callback fn) {
  require_main_thread("App::after");
  auto t = std::make_unique<TimerEntry>();
  t->id = "velquora-after#" + std::to_string(++next_id_);
  t->fn = std::move(fn);
  t->state = state_.get();
  t->token = Tcl_CreateTimerHandler(ms < 0 ? 0 : ms, &fire_timer, t.get());
  std::string id = t->id;
  state_->timers.emplace(id, std::move(t));
  return id;
}

std::string App::after_idle(Callback fn) {
  require_main_thread("App::after_idle");
  auto t = std::make_unique<TimerEntry>();
  t->id = "velquora-idle#" + std::to_string(++next_id_);
  t->fn = std::move(fn);
  t->state = state_.get();
  t->idle = true;
  Tcl_DoWhenIdle(&fire_timer, t.get());
  std::string id = t->id;
  state_->timers.emplace(id, std::move(t));
  return id;
}

// An unknown id, or one whose timer already fired, is a no-op.
void App::cancel(const std::string& id) noexcept {
  require_main_thread("App::cancel", id);
  auto it = state_->timers.find(id);
  if (it == state_->timers.end()) return;
  if (it->second->idle)
    Tcl_CancelIdleCall(&fire_timer, it->second.get());
  else
    Tcl_DeleteTimerHandler(it->second->token);
  state_->timers.erase(it);
}

// An empty path is refused before Tcl is asked; any error counts as not existing.
bool App::exists(const std::string& path) noexcept {
  if (path.empty()) return false;
  try {
    return call_int({"winfo", "exists", path}) != 0;
  } catch (...) {
    return false;
  }
}

std::vector<std::string> App::font_families() {
  Obj list = call({"font", "families"});
  int n = 0;
  Tcl_Obj** items = nullptr;
  if (Tcl_ListObjGetElements(interp_, list.get(), &n, &items) != TCL_OK) {
    throw TclError(Obj(Tcl_GetObjResult(interp_)).str());
  }
  std::vector<std::string> out;
  out.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) out.push_back(Obj(items[i]).str());
  return out;
}

void App::update_idletasks() {
  call({"update", "idletasks"});
}

// The parent is added only when it names an existing window, since tk_messageBox fails on a bad
// -parent; the result is the name of the chosen button.
std::string App::message_box(const std::string& type, const std::string& icon, const std::string& title,
                             const std::string& message, const std::string& parent) {
  std::vector<Obj> words{"tk_messageBox", "-type", type, "-icon", icon, "-title", title, "-message", message};
  if (!parent.empty() && exists(parent)) {
    words.emplace_back("-parent");
    words.emplace_back(parent);
  }
  return call(words).str();
}

void App::main_loop() {
  require_main_thread("App::main_loop");
  Tk_MainLoop();
}

// Handles ready events without blocking until pred holds or the deadline passes, sleeping 1 ms
// when none was ready. pred is asked once more at the deadline, so timeout 0 with pred false
// returns that answer at once.
bool App::run_until(const std::function<bool()>& pred, int timeout_ms) {
  require_main_thread("App::run_until");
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

std::string TextVar::get() const {
  return app_->get_var(name_).str();
}

void TextVar::set(const std::string& value) {
  app_->set_var(name_, Obj(value));
}

// The entry moves into state_->traces only after Tcl accepts the trace (on failure the unique_ptr
// frees it), so the pointer Tcl holds lives as long as the App's state.
void TextVar::trace_write(std::function<void()> fn) {
  app_->require_main_thread("TextVar::trace_write", name_);
  auto entry = std::make_unique<TraceEntry>();
  entry->fn = std::move(fn);
  if (Tcl_TraceVar2(app_->interp(), name_.c_str(), nullptr, TCL_GLOBAL_ONLY | TCL_TRACE_WRITES, &trace_proc,
                    entry.get()) != TCL_OK) {
    throw TclError(Obj(Tcl_GetObjResult(app_->interp())).str());
  }
  app_->state_->traces.push_back(std::move(entry));
}

}  // namespace tk
