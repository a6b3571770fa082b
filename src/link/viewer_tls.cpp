// The viewer's TLS identity, trust file, pinned sessions and shared GET.
#include <mutex>

#include "link/control_rules.h"
#include "link/http_client.h"
#include "link/tls_identity.h"
#include "link/tls_thread_state.h"
#include "shell/remote_mirror_viewer.h"

namespace velquora {

std::set<std::string> RemoteMirrorViewer::load_trusted_tls_fingerprints() const {
  return link::read_trusted_fingerprints(tls_trust_file);
}

void RemoteMirrorViewer::save_trusted_tls_fingerprints() {
  link::write_trusted_fingerprints(tls_trust_file, trusted_tls_fingerprints);
}

std::string RemoteMirrorViewer::tls_verification_code(const std::vector<unsigned char>& certificate_der) {
  return link::tls_verification_code(certificate_der);
}

std::vector<unsigned char> RemoteMirrorViewer::fetch_tls_certificate(const std::string& device_ip, int port) {
  return link::fetch_tls_certificate(device_ip, port);
}

bool RemoteMirrorViewer::ensure_tls_identity(const std::string& device_ip) {
  const std::vector<unsigned char> certificate_der = fetch_tls_certificate(device_ip, 8080);
  const std::string fingerprint = link::certificate_fingerprint(certificate_der);

  if (!trusted_tls_fingerprints.contains(fingerprint)) {
    const std::string body = "Compare this code with the TLS Code shown on the phone:\n\n" +
                             tls_verification_code(certificate_der) +
                             "\n\nApprove only if both codes are identical.\n\nCertificate SHA-256:\n" +
                             link::readable_fingerprint(fingerprint) + "\n\nTrust this Velquora installation?";
    if (app().message_box("yesno", "question", "Verify Velquora TLS Identity", body) != "yes") return false;

    trusted_tls_fingerprints.insert(fingerprint);
    try {
      save_trusted_tls_fingerprints();
    } catch (const std::exception& e) {
      try {
        app().message_box("ok", "warning", "TLS Trust Storage",
                          std::string("The certificate is verified for this run, but its trust record could not be "
                                      "saved.\n\n") +
                              e.what());
      } catch (...) {
        // The approval stands even when the warning cannot be shown.
      }
    }
  }

  // Pin first: a worker that picks up the new store must find the new pin.
  std::lock_guard lock(link_mutex);
  pinned_tls_fingerprint = fingerprint;
  tls_thread_state = std::make_shared<link::TlsThreadState>();
  return true;
}

std::shared_ptr<link::PinnedSession> RemoteMirrorViewer::create_pinned_tls_session() {
  const std::string fingerprint = get_pinned_tls_fingerprint();
  if (fingerprint.empty()) throw link::TlsError("Velquora TLS identity is not verified");
  return std::make_shared<link::PinnedSession>(fingerprint);
}

link::Response RemoteMirrorViewer::secure_get(const std::string& url, const link::RequestOptions& options) {
  // The store taken here serves the whole call, even if the identity check
  // replaces it meanwhile.
  std::shared_ptr<link::TlsThreadState> store = get_tls_thread_state();
  if (!store) {
    std::lock_guard lock(link_mutex);
    if (!tls_thread_state) tls_thread_state = std::make_shared<link::TlsThreadState>();
    store = tls_thread_state;
  }
  const std::shared_ptr<link::PinnedSession> session =
      store->session_or_create([this] { return create_pinned_tls_session(); });
  if (options.stream || options.max_body_bytes != 0) return session->get(url, options);
  link::RequestOptions capped = options;
  capped.max_body_bytes = link::kControlReplyLimit;
  return session->get(url, capped);
}

std::string RemoteMirrorViewer::get_pinned_tls_fingerprint() const {
  std::lock_guard lock(link_mutex);
  return pinned_tls_fingerprint;
}

std::shared_ptr<link::TlsThreadState> RemoteMirrorViewer::get_tls_thread_state() const {
  std::lock_guard lock(link_mutex);
  return tls_thread_state;
}

}  // namespace velquora
