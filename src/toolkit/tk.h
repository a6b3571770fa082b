// Thin C++ layer over the Tcl/Tk 8.6 C API.
//
// Every value crosses into Tcl as a Tcl_Obj: commands are invoked with
// Tcl_EvalObjv on a vector of objects, variables are set with Tcl_ObjSetVar2.
// No script text is ever assembled from outside input.
//
// Only the main thread (the thread that created the App) may use anything in
// this header except App::post / App::post_delayed (see post_queue.h); Debug
// and sanitizer builds abort on a call from another thread.
#pragma once

#include <tcl.h>
#include <tk.h>

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tk {

// A Tcl or Tk error, with the interpreter's result text.
class TclError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Owning reference to a Tcl_Obj.
class Obj {
 public:
  Obj() = default;
  explicit Obj(Tcl_Obj* o);      // takes a new reference
  Obj(std::string_view text);    // NOLINT: implicit for call sites
  Obj(const char* text);         // NOLINT
  Obj(const std::string& text);  // NOLINT
  Obj(int value);                // NOLINT
  Obj(long value);               // NOLINT
  Obj(long long value);          // NOLINT
  Obj(double value);             // NOLINT
  Obj(bool value);               // NOLINT
  Obj(const Obj& other);
  Obj(Obj&& other) noexcept;
  Obj& operator=(Obj other) noexcept;
  ~Obj();

  static Obj list(std::initializer_list<Obj> items);
  static Obj list(const std::vector<Obj>& items);

  Tcl_Obj* get() const { return obj_; }
  explicit operator bool() const { return obj_ != nullptr; }

  // Text in standard UTF-8 (Tcl's internal form converted back).
  std::string str() const;
  // Raw internal (modified UTF-8) form, for Tcl-to-Tcl use only.
  std::string tcl_str() const;

 private:
  Tcl_Obj* obj_ = nullptr;
};

// Converts between standard UTF-8 and Tcl's internal encoding (NUL as C0 80,
// characters above U+FFFF as surrogate pairs).
std::string to_tcl_utf(std::string_view utf8);
std::string from_tcl_utf(std::string_view tcl);

// The fields of a binding's event that handlers here use.
struct Event {
  std::string widget;          // %W
  int x = 0, y = 0;            // %x %y, relative to the widget
  int x_root = 0, y_root = 0;  // %X %Y
  std::string keysym;          // %K
  std::string char_text;       // %A (standard UTF-8)
  int keycode = 0;             // %k
  int state = 0;               // %s
  std::string detail;          // %d
  int keysym_num = 0;          // %N
  std::string type;            // %T: the X event type number, as text ("2" for KeyPress)
};

// What a binding handler tells Tk: go on with the next binding tag, or stop.
enum class Flow { go_on, consume };

using Handler = std::function<Flow(const Event&)>;
using Callback = std::function<void()>;

class PostQueue;
struct AppState;

// The X window class of the program's windows: a desktop groups windows
// by it.
inline constexpr const char* kWindowClass = "Velquora";

// X protocol errors that no Tk handler claimed and that were ignored
// instead of ending the process (Xlib's own default exits).
std::uint64_t ignored_x_errors() noexcept;

// The interpreter with Tk loaded; one per program (tests create one each).
class App {
 public:
  // Creates the interpreter and loads Tk; the root window gets window_class
  // (and its lower-case form as instance name). Throws TclError ("couldn't
  // connect to display ..." when there is no X display).
  explicit App(const std::string& window_class = kWindowClass);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  Tcl_Interp* interp() const { return interp_; }
  // The class given to the constructor; other toplevels take it with
  // "toplevel ... -class".
  const std::string& window_class() const { return window_class_; }

  // Invokes one command with the given words; returns its result.
  Obj call(std::initializer_list<Obj> words);
  Obj call(const std::vector<Obj>& words);
  std::string call_str(std::initializer_list<Obj> words) { return call(words).str(); }
  int call_int(std::initializer_list<Obj> words);
  // The same, but any error is swallowed; returns whether it succeeded.
  bool try_call(std::initializer_list<Obj> words) noexcept;

  // Global variables.
  void set_var(const std::string& name, const Obj& value);
  Obj get_var(const std::string& name);

  // Registers a Tcl command that runs a C++ callable; returns its name.
  // The callable gets the words after the command name and returns the
  // command's result. A C++ exception becomes a Tcl error.
  using CommandFn = std::function<Obj(const std::vector<Obj>& args)>;
  std::string create_command(const std::string& name_hint, CommandFn fn);
  void delete_command(const std::string& name) noexcept;

  // Timers on the main thread's event loop. The id is Tk's own form and can
  // be cancelled with cancel(). A fired or cancelled id cancels nothing.
  std::string after(int ms, Callback fn);
  std::string after_idle(Callback fn);
  void cancel(const std::string& id) noexcept;

  // bind tag event handler; add=true appends ("+") instead of replacing.
  void bind(const std::string& tag, const std::string& event, Handler handler, bool add = false);
  // bind_all: the application-wide "all" tag.
  void bind_all(const std::string& event, Handler handler, bool add = false) {
    bind("all", event, std::move(handler), add);
  }
  // Deletes the commands behind the bindings and protocol handlers of window
  // and of every widget inside it, once the window is gone.
  void forget_handlers(const std::string& window) noexcept;
  // wm protocol window WM_DELETE_WINDOW fn.
  void protocol(const std::string& window, const std::string& name, Callback fn);

  bool exists(const std::string& path) noexcept;  // winfo exists
  // The font families installed on the display (font families).
  std::vector<std::string> font_families();
  // Runs pending idle tasks (update idletasks).
  void update_idletasks();

  // tk_messageBox; returns the answer ("ok", "yes", "no").
  std::string message_box(const std::string& type, const std::string& icon, const std::string& title,
                          const std::string& message, const std::string& parent = ".");

  // Runs the event loop until "." is destroyed.
  void main_loop();
  // Processes events until pred() is true or the timeout passes; returns pred().
  bool run_until(const std::function<bool()>& pred, int timeout_ms);

  // The thread-safe hand-over to this main thread. Holders of the shared
  // pointer may post after the App is gone; such posts are dropped.
  PostQueue& queue() { return *queue_; }
  std::shared_ptr<PostQueue> shared_queue() const { return queue_; }
  // Lives as long as the App; Photo uses it to know the interpreter is gone.
  std::weak_ptr<bool> alive_token() const { return alive_; }

  bool is_main_thread() const;
  // Aborts, naming the call and the calling thread, when the caller is not
  // the main thread; does nothing in builds without the check.
#ifdef VELQUORA_MAIN_THREAD_CHECK
  void require_main_thread(const char* call, std::string_view detail = {}) const noexcept;
#else
  void require_main_thread(const char* /*call*/, std::string_view /*detail*/ = {}) const noexcept {}
#endif

 private:
  std::string make_name(const std::string& hint);
  // Deletes commands at the next idle time, never while one may be running.
  void retire_commands(std::vector<std::string> names) noexcept;

  Tcl_Interp* interp_ = nullptr;
  std::string window_class_;
  std::shared_ptr<PostQueue> queue_;
  std::shared_ptr<bool> alive_;
  uint64_t next_id_ = 0;
  std::unique_ptr<AppState> state_;
  friend class TextVar;
};

// A global Tcl variable used as a widget's text variable.
class TextVar {
 public:
  TextVar() = default;
  TextVar(App& app, const std::string& name, const std::string& initial = "");
  const std::string& name() const { return name_; }
  std::string get() const;
  void set(const std::string& value);
  // Calls fn after every write of the variable (a write trace).
  void trace_write(std::function<void()> fn);

 private:
  App* app_ = nullptr;
  std::string name_;
};

// An owned photo image (image create photo); deleted when the last copy goes.
class Photo {
 public:
  Photo() = default;
  // Creates a photo image holding the given RGB pixels (rows packed, 3 bytes
  // per pixel).
  static Photo from_rgb(App& app, const unsigned char* rgb, int width, int height);
  // An empty (transparent) photo image of the given size.
  static Photo blank(App& app, int width, int height);
  // Writes pixels of exactly the photo's size over it in place (cheaper than
  // a new image: no new pixmap, no clearing). False when the photo is empty,
  // gone, of another size, or Tk refuses.
  bool put_rgb(const unsigned char* rgb, int width, int height) noexcept;
  // The same for rows [y_begin, y_end) of a picture of the photo's size.
  bool put_rgb_rows(const unsigned char* rgb, int width, int height, int y_begin, int y_end) noexcept;
  // The photo exists and has this size.
  bool has_size(int width, int height) const noexcept;
  const std::string& name() const;
  explicit operator bool() const { return state_ != nullptr; }

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace tk
