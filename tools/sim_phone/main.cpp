// velquora-sim-phone [--offer-files] [--fps N] [address]: a simulated phone
// for manual runs of the viewer. Prints its address, a Session PIN and the
// TLS Code of its fresh certificate, then serves until it is killed (SIGINT
// or SIGTERM). Its screen stream, guarded by that PIN, is a moving test
// pattern at N frames per second (30, a phone's pace, unless given); --fps 0
// sends frames as fast as the viewer takes them, which shows the viewer's own
// rate. Remote-control requests are approved after two seconds, as if the
// phone's user tapped Allow. With --offer-files its manifest offers a
// transfer of three files to a viewer that holds remote control.
#include <signal.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "control_endpoints.h"
#include "file_endpoints.h"
#include "input_endpoints.h"
#include "link/tls_identity.h"
#include "sim_phone.h"
#include "stream_endpoint.h"
#include "test_frames.h"

namespace {

// A frame rate of 0 or more, written as a plain decimal number.
std::optional<double> parse_fps(const char* text) {
  char* end = nullptr;
  const double fps = std::strtod(text, &end);
  if (end == text || *end != '\0' || !std::isfinite(fps) || fps < 0) return std::nullopt;
  return fps;
}

}  // namespace

int main(int argc, char** argv) {
  std::string address = "127.0.0.1";
  bool offer_files = false;
  double fps = 30;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--offer-files") {
      offer_files = true;
    } else if (arg == "--fps") {
      const auto value = i + 1 < argc ? parse_fps(argv[i + 1]) : std::nullopt;
      if (!value) {
        std::fprintf(stderr, "velquora-sim-phone: --fps takes a number of frames per second, 0 for unthrottled\n");
        return 2;
      }
      fps = *value;
      ++i;
    } else {
      address = std::string(arg);
    }
  }
  try {
    velquora::link::init_process();
    // Block the stop signals before any thread starts, then wait for one.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);

    // Two seconds of pattern at phone resolution, played in a loop; made
    // before the ports open, so that the first viewer finds the stream.
    namespace tf = velquora::test_frames;
    auto frames = velquora::sim::share_frames(tf::make_jpeg_frames(tf::kPhoneFullHd, 60));
    velquora::sim::SimPhone phone(address);
    const std::string pin = velquora::sim::random_session_pin();
    velquora::sim::install_stream_endpoint(phone, {.pin = pin, .frames = std::move(frames), .fps = fps});
    // One token book: the token that the control endpoints issue is the one
    // the input commands accept.
    auto token_book = std::make_shared<velquora::sim::TokenBook>();
    velquora::sim::install_control_endpoints(phone, token_book, {.answer_delay_sec = 2.0});
    // Taps, swipes, long presses and keys, for the token the phone issues.
    velquora::sim::install_input_endpoints(phone, token_book);
    if (offer_files) velquora::sim::install_file_endpoints(phone, token_book, velquora::sim::demo_file_transfer());
    std::printf("Address: %s\n", phone.address().c_str());
    std::printf("Session PIN: %s\n", pin.c_str());
    std::printf("TLS Code: %s\n", velquora::link::tls_verification_code(phone.certificate().der).c_str());
    std::printf("Certificate SHA-256: %s\n", phone.certificate().fingerprint.c_str());
    if (fps > 0) {
      std::printf("Frames per second: %g\n", fps);
    } else {
      std::printf("Frames per second: unthrottled\n");
    }
    std::fflush(stdout);

    int sig = 0;
    sigwait(&stop, &sig);
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "velquora-sim-phone: %s\n", e.what());
    return 1;
  }
}
