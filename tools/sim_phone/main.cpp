// velquora-sim-phone [address]: a simulated phone for manual runs of the
// viewer. Prints its address, a Session PIN and the TLS Code of its fresh
// certificate, then serves until it is killed (SIGINT or SIGTERM).
#include <signal.h>

#include <cstdio>
#include <exception>
#include <string>

#include "link/tls_identity.h"
#include "sim_phone.h"

int main(int argc, char** argv) {
  const std::string address = argc > 1 ? argv[1] : "127.0.0.1";
  try {
    velquora::link::init_process();
    // Block the stop signals before any thread starts, then wait for one.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);

    velquora::sim::SimPhone phone(address);
    const std::string pin = velquora::sim::random_session_pin();
    std::printf("Address: %s\n", phone.address().c_str());
    std::printf("Session PIN: %s\n", pin.c_str());
    std::printf("TLS Code: %s\n", velquora::link::tls_verification_code(phone.certificate().der).c_str());
    std::printf("Certificate SHA-256: %s\n", phone.certificate().fingerprint.c_str());
    std::fflush(stdout);

    int sig = 0;
    sigwait(&stop, &sig);
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "velquora-sim-phone: %s\n", e.what());
    return 1;
  }
}
