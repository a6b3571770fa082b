// The viewer's TLS identity, trust file, pinned sessions and shared GET.
#include <algorithm>
#include <mutex>

#include "link/control_rules.h"
#include "link/http_client.h"
#include "link/tls_identity.h"
#include "link/tls_thread_state.h"
#include "shell/remote_mirror_viewer.h"

namespace velquora {

namespace {

// Tk's message box on X11 wraps its message at three inches, which cuts
// the fingerprint's line in the middle of a pair. While one box is asked,
// its message is as wide as the text's widest line, so it breaks only at the
// text's own line ends; the box takes that width from the option database
// as it builds its message, and the usual width is put back for later boxes.
class MessageWidthOfWidestLine {
 public:
  MessageWidthOfWidestLine(tk::App& app, const std::string& text) : app_(app) {
    try {
      int widest = 1;
      for (std::size_t start = 0;;) {
        const std::size_t end = text.find('\n', start);
        const std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
        widest = std::max(widest, app.call_int({"font", "measure", kMessageFont, line}));
        if (end == std::string::npos) break;
        start = end + 1;
      }
      app.call({"option", "add", kWrapPattern, widest, "interactive"});
      set_ = true;
    } catch (...) {
      // The question is still asked, with the box's own wrapping.
    }
  }
  ~MessageWidthOfWidestLine() {
    if (set_) app_.try_call({"option", "add", kWrapPattern, kDefaultWrap, "interactive"});
  }
  MessageWidthOfWidestLine(const MessageWidthOfWidestLine&) = delete;
  MessageWidthOfWidestLine& operator=(const MessageWidthOfWidestLine&) = delete;

 private:
  // The message box's own choices for its message.
  static constexpr const char* kMessageFont = "TkCaptionFont";
  static constexpr const char* kWrapPattern = "*Dialog.msg.wrapLength";
  static constexpr const char* kDefaultWrap = "3i";

  tk::App& app_;
  bool set_ = false;
};

}  // namespace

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
    bool approved = false;
    {
      const MessageWidthOfWidestLine width(app(), body);
      approved = app().message_box("yesno", "question", "Verify Velquora TLS Identity", body) == "yes";
    }
    if (!approved) return false;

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
