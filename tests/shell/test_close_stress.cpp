// Closing the real program, many times over, in each state that keeps a
// request or a worker busy: every close must end the process with status 0
// quickly. The viewers run as child processes on the test's display; the
// test drives them through Tk's own send command and watches their phones.
//
// VELQUORA_CLOSE_ROUNDS sets how many closes each state gets (a few by
// default, so the suite stays short).
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "control_endpoints.h"
#include "file_endpoints.h"
#include "input_endpoints.h"
#include "sim_phone.h"
#include "stream_endpoint.h"
#include "test_frames.h"
#include "time_scale.h"
#include "token_book.h"
#include "toolkit/tk.h"
#include "viewer_fixture.h"

// Xlib last: its macros (None, Bool, Status) clash with the headers above.
#include <X11/Xlib.h>

// Each viewer's environment starts from a copy of this process's environment.
extern char** environ;

namespace {

using namespace velquora;
using velquora::testing::TempDir;
using Clock = std::chrono::steady_clock;

// The same pin is given to each phone's stream endpoint and typed into each viewer.
const char* const kPin = "135790";
// Tk widget paths of the Start and Request buttons, invoked in the viewer through send.
const char* const kStart = ".panel.conn.startstop.start";
const char* const kRequest = ".panel.conn.request";

// The order of the states in the test decides each phone's index. The final check reads phones[5],
// which must be release_unanswered.
enum class State {
  streaming,
  token_held,
  typing_slow_phone,
  mid_download,
  request_waiting,
  release_unanswered,
  release_trickled,
  identity_question
};

const char* name_of(State s) {
  switch (s) {
    case State::streaming:
      return "streaming";
    case State::token_held:
      return "token held";
    case State::typing_slow_phone:
      return "typing against a slow phone";
    case State::mid_download:
      return "mid-download";
    case State::request_waiting:
      return "access request waiting";
    case State::release_unanswered:
      return "release never answered";
    case State::release_trickled:
      return "release answered a byte at a time";
    case State::identity_question:
      return "the identity question open";
  }
  return "?";
}

// A missing, zero, negative or non-numeric value (atoi gives 0) falls back to 3 rounds.
int rounds() {
  if (const char* v = std::getenv("VELQUORA_CLOSE_ROUNDS")) {
    const int n = std::atoi(v);
    if (n > 0) return n;
  }
  return 3;
}

double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

// One phone per state, kept for all rounds.
struct Phone {
  // Every phone replies to input only after 60 s, so typing leaves the viewer waiting on the
  // phone.
  explicit Phone(State s) : state(s) {
    phone = std::make_unique<sim::SimPhone>("");
    book = std::make_shared<sim::TokenBook>();
    control = sim::install_control_endpoints(*phone, book);
    // Static, so the ten 180x400 JPEG frames are built once and shared by every phone.
    static const sim::Frames frames =
        sim::share_frames(test_frames::make_jpeg_frames(test_frames::Resolution{180, 400}, 10));
    sim::install_stream_endpoint(*phone, {.pin = kPin, .frames = frames, .fps = 10});
    input = sim::install_input_endpoints(*phone, book, {.reply_delay_sec = 60});
    if (s == State::mid_download) {
      sim::FileTransferScript files;
      sim::OfferedFile big;
      big.id = "big";
      big.name = "big.bin";
      // 256 << 20 is 268,435,456 bytes sent in 4096-byte pieces every 0.05 s: 65,536 pieces, about
      // 3,277 s. The download is still running when the close comes.
      big.pattern_bytes = 256ull << 20;
      big.fault.piece_bytes = 4096;
      big.fault.piece_interval_sec = 0.05;
      files.files.push_back(big);
      this->files = sim::install_file_endpoints(*phone, book, files);
    }
    // The phone never replies to the access request, so the viewer is left waiting on it.
    if (s == State::request_waiting)
      control->update([](sim::ControlScript& c) { c.request = sim::RequestAnswer::no_reply; });
  }
  State state;
  std::unique_ptr<sim::SimPhone> phone;
  std::shared_ptr<sim::TokenBook> book;
  std::shared_ptr<sim::ControlEndpoints> control;
  std::shared_ptr<sim::InputEndpoints> input;
  std::shared_ptr<sim::FileEndpoints> files;
};

// One run of the program with a home and APPDATA of its own in which the
// phone's certificate is already trusted.
struct Viewer {
  // Without a trust file, only identity_question viewers ask whether to trust the phone's
  // certificate.
  Viewer(const Phone& p) {
    if (p.state != State::identity_question) {
      const auto folder = dir.path() / "Dorvanel" / "Velquora";
      std::filesystem::create_directories(folder);
      std::ofstream(folder / "trusted_tls_fingerprints.json")
          << "{\"trusted_fingerprints\": [\"" << p.phone->certificate().fingerprint << "\"]}";
    }
    std::vector<std::string> env;
    // HOME and APPDATA are dropped here so the child sees only the values pointing at its own
    // directory.
    for (char** e = environ; *e; ++e) {
      const std::string kv = *e;
      if (kv.starts_with("HOME=") || kv.starts_with("APPDATA=")) continue;
      env.push_back(kv);
    }
    env.push_back("HOME=" + dir.path().string());
    env.push_back("APPDATA=" + dir.path().string());
    std::vector<char*> envp;
    // envp points into env's strings, which outlive the posix_spawn call because both are locals
    // of this constructor.
    for (auto& kv : env) envp.push_back(kv.data());
    envp.push_back(nullptr);
    std::string program = VELQUORA_VIEWER_PATH;
    char* argv[] = {program.data(), nullptr};
    // A failed spawn leaves pid at -1, which the test rejects.
    if (posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, envp.data()) != 0) pid = -1;
  }
  // Kills and reaps a child that no waiter reaped, for instance after an assertion ended the
  // round. reaped keeps a pid that may already be reused from being killed.
  ~Viewer() {
    if (pid > 0 && !reaped) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
  // The destructor body kills the child before members are destroyed, so the directory goes only
  // after the process is dead.
  TempDir dir;
  pid_t pid = -1;
  bool reaped = false;
  // Empty until find_interps matches this viewer's pid.
  std::string interp;  // its name for send
};

class CloseStress : public velquora::testing::TkTest {
 protected:
  // A factor applied to the close time limit.
  double scale() const { return velquora::testing::sanitizer_time_scale(); }

  // Runs a script in the viewer; throws on a Tcl error there.
  std::string send(const Viewer& v, const std::string& script) {
    // "--" ends send's options, so an application name starting with a dash is not read as one.
    return app->call_str({"send", "--", v.interp, script});
  }
  // Swallows any error, for polling a viewer that may not answer yet.
  bool try_send(const Viewer& v, const std::string& script, std::string* out = nullptr) {
    try {
      std::string r = send(v, script);
      if (out) *out = r;
      return true;
    } catch (...) {
      return false;
    }
  }

  // Finds each viewer's name among the display's Tk applications by its pid.
  bool find_interps(std::vector<std::unique_ptr<Viewer>>& viewers) {
    // Polls for up to 20000 ms until every viewer has a name.
    return wait_for(
        [&] {
          tk::Obj names = app->call({"winfo", "interps"});
          int n = 0;
          Tcl_Obj** items = nullptr;
          Tcl_ListObjGetElements(app->interp(), names.get(), &n, &items);
          // The test's own application is skipped.
          const std::string own = app->call_str({"tk", "appname"});
          for (int i = 0; i < n; ++i) {
            const std::string name = tk::Obj(items[i]).str();
            if (name == own) continue;
            bool known = false;
            // Names already matched are not asked again.
            for (auto& v : viewers) known = known || v->interp == name;
            if (known) continue;
            std::string pid_text;
            try {
              // Applications that do not answer the Tcl pid command are skipped.
              pid_text = app->call_str({"send", "--", name, "pid"});
            } catch (...) {
              continue;
            }
            for (auto& v : viewers)
              if (std::to_string(v->pid) == pid_text) v->interp = name;
          }
          // Done only when each viewer has been matched.
          for (auto& v : viewers)
            if (v->interp.empty()) return false;
          return true;
        },
        20000);
  }

  // Polls the viewer's ::velquora_status variable until it equals text exactly.
  bool wait_status(const Viewer& v, const std::string& text, int timeout_ms = 15000) {
    return wait_for(
        [&] {
          std::string shown;
          return try_send(v, "set ::velquora_status", &shown) && shown == text;
        },
        timeout_ms);
  }

  // Drives the viewer into the phone's state; an empty text when it is there.
  std::string drive(Viewer& v, Phone& p) {
    // This status is the sign that start-up has finished.
    if (!wait_status(v, "Keyboard/mouse focus moved to the mirror window.")) return "the viewer did not start";
    send(v, "set ::velquora_device_ip " + p.phone->address());
    send(v, std::string("set ::velquora_session_pin ") + kPin);
    if (p.state == State::identity_question) {
      // The question waits in a nested event loop: Start must not be waited for here.
      send(v, std::string("after 0 {") + kStart + " invoke}");
      std::string shown;
      return wait_for([&] { return try_send(v, "winfo exists .__tk__messagebox", &shown) && shown == "1"; }, 10000)
                 ? ""
                 : "the identity question did not show";
    }
    send(v, std::string(kStart) + " invoke");
    if (!wait_status(v, "Connected")) return "the stream did not start";
    if (p.state == State::streaming) return "";
    // Counted before the request, so only a new one counts as its arrival.
    const std::size_t requests = p.phone->requests(sim::control_port, "/control/request").size();
    send(v, std::string(kRequest) + " invoke");
    if (p.state == State::request_waiting) {
      return wait_for([&] { return p.phone->requests(sim::control_port, "/control/request").size() > requests; }, 10000)
                 ? ""
                 : "the access request did not arrive";
    }
    // Every remaining state needs the control token first.
    if (!wait_status(v, "Remote Control: Approved. Control Token received securely.")) return "no token";
    switch (p.state) {
      case State::typing_slow_phone: {
        // Keys reach the window that has the focus; another viewer on the
        // display may take it back meanwhile, so type until the phone sees
        // a command.
        const std::size_t before = p.input->count();
        // Up to 20 attempts, each waiting up to 1 s for the focus and 1 s for a command.
        for (int attempt = 0; attempt < 20; ++attempt) {
          send(v, "focus -force .mirror.video");
          std::string focus;
          if (!wait_for([&] { return try_send(v, "focus", &focus) && focus == ".mirror.video"; }, 1000)) continue;
          send(v,
               "foreach k {a b c d e} { event generate .mirror.video <KeyPress> -keysym $k; "
               "event generate .mirror.video <KeyRelease> -keysym $k }");
          if (wait_for([&] { return p.input->count() > before; }, 1000)) return "";
        }
        return "no typed text reached the phone";
      }
      case State::mid_download: {
        // Counted first, so the wait needs a download attempt made after this point.
        const std::size_t before = p.files->attempts().size();
        return wait_for([&] { return p.files->attempts().size() > before; }, 15000) ? "" : "no download began";
      }
      case State::release_unanswered:
        // Set only after the token was granted, so that grant went normally. Only the release sent
        // at close goes unanswered.
        p.control->update([](sim::ControlScript& c) { c.release_no_reply = true; });
        return "";
      case State::release_trickled:
        // The release reply then arrives one byte every 0.5 s.
        p.control->update([](sim::ControlScript& c) { c.release_byte_interval_sec = 0.5; });
        return "";
      default:
        return "";
    }
  }

  // The controller's close box, as the window manager reports a click on it.
  void close_controller(Display* d, const Viewer& v) {
    // winfo id gives a hex string, and base 0 lets stoul read its "0x" prefix.
    const Window inner = static_cast<Window>(std::stoul(send(v, "winfo id ."), nullptr, 0));
    Window root = 0, parent = 0, *children = nullptr;
    unsigned int count = 0;
    // Only the parent is needed. The child list is freed unread.
    XQueryTree(d, inner, &root, &parent, &children, &count);
    if (children) XFree(children);
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = parent;  // Tk's wrapper holds WM_PROTOCOLS
    ev.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
    ev.xclient.data.l[1] = CurrentTime;
    // With an empty event mask, the event goes to the client that created the wrapper window.
    XSendEvent(d, parent, False, NoEventMask, &ev);
    XFlush(d);
  }
};

TEST_F(CloseStress, EveryCloseEndsWithStatusZeroInTime) {
  // Index 5 is release_unanswered, which the check after the rounds depends on.
  const State states[] = {State::streaming,        State::token_held,       State::typing_slow_phone,
                          State::mid_download,     State::request_waiting,  State::release_unanswered,
                          State::release_trickled, State::identity_question};
  std::vector<std::unique_ptr<Phone>> phones;
  // Phones live across all rounds. Viewers are made anew each round.
  for (State s : states) phones.push_back(std::make_unique<Phone>(s));
  // A connection of its own, for sending the close messages.
  Display* d = XOpenDisplay(nullptr);
  ASSERT_NE(d, nullptr);
  // 2.5 s scaled, for example 5 s at a scale of 2. Waiters give up at four times this.
  const double limit = 2.5 * scale();
  const int n = rounds();
  int closes = 0;
  double slowest = 0;
  std::vector<double> slowest_by_state(phones.size(), 0.0);
  for (int round = 0; round < n; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::vector<std::unique_ptr<Viewer>> viewers;
    for (auto& p : phones) {
      viewers.push_back(std::make_unique<Viewer>(*p));
      // A failed assertion leaves the round, and the Viewer destructors kill the children already
      // started.
      ASSERT_GT(viewers.back()->pid, 0);
    }
    ASSERT_TRUE(find_interps(viewers)) << "a viewer did not come up on the display";
    for (std::size_t i = 0; i < viewers.size(); ++i) {
      // Driven one after another. Earlier viewers stay in their state while later ones are driven.
      const std::string failed = drive(*viewers[i], *phones[i]);
      ASSERT_EQ(failed, "") << name_of(phones[i]->state);
    }
    // All at once: each waiter times its own viewer from its close on.
    struct Outcome {
      // -1 marks a viewer that had not ended by the waiter's deadline.
      double seconds = -1;
      int status = 0;
    };
    std::vector<Outcome> outcomes(viewers.size());
    std::vector<std::thread> waiters;
    std::vector<Clock::time_point> closed_at(viewers.size());
    for (std::size_t i = 0; i < viewers.size(); ++i) {
      // Stamped before the close message is sent, so the measured time includes its delivery.
      closed_at[i] = Clock::now();
      close_controller(d, *viewers[i]);
      // i is captured by value. Each thread writes only its own entries of outcomes and viewers,
      // and all are read only after the joins.
      waiters.emplace_back([&, i] {
        const auto deadline = closed_at[i] + std::chrono::duration<double>(limit * 4);
        int status = 0;
        for (;;) {
          // Polled with WNOHANG every 5 ms until the deadline at four times the limit.
          const pid_t r = waitpid(viewers[i]->pid, &status, WNOHANG);
          if (r == viewers[i]->pid) {
            outcomes[i] = {seconds_since(closed_at[i]), status};
            viewers[i]->reaped = true;
            break;
          }
          if (Clock::now() > deadline) break;
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
      });
    }
    for (auto& w : waiters) w.join();
    for (std::size_t i = 0; i < viewers.size(); ++i) {
      SCOPED_TRACE(name_of(phones[i]->state));
      const Outcome& o = outcomes[i];
      // A negative time means the waiter's deadline passed without the process ending.
      ASSERT_GE(o.seconds, 0) << "the program had not ended " << limit * 4 << " s after its close";
      // The process must have exited normally with status 0, not been killed by a signal.
      EXPECT_TRUE(WIFEXITED(o.status) && WEXITSTATUS(o.status) == 0) << "wait status " << o.status;
      EXPECT_LT(o.seconds, limit);
      slowest = std::max(slowest, o.seconds);
      slowest_by_state[i] = std::max(slowest_by_state[i], o.seconds);
      ++closes;
    }
  }
  XCloseDisplay(d);
  // The phone that never answers still got its release from every viewer.
  EXPECT_EQ(phones[5]->control->releases().size(), static_cast<std::size_t>(n));
  for (std::size_t i = 0; i < phones.size(); ++i)
    std::printf("%s: the slowest close took %.3f s\n", name_of(phones[i]->state), slowest_by_state[i]);
  std::printf("%d closes, the slowest took %.3f s\n", closes, slowest);
}

}  // namespace
