// Control commands: one GET per command on a short-lived worker, so the main
// thread never waits for the phone.
#include <exception>
#include <string>

#include "link/connection_inputs.h"
#include "link/control_rules.h"
#include "link/http_client.h"
#include "shell/remote_mirror_viewer.h"

namespace velquora {

void RemoteMirrorViewer::send_control(const std::string& endpoint) {
  update_connection_urls();
  const std::string base = link::control_base(control_url_var.get());
  if (base.empty()) {
    set_status("Status: Device IP is empty.");
    return;
  }
  if (get_control_token().empty()) {
    set_status("Remote Control: Click Request Remote Control and approve it on the phone.");
    return;
  }
  const std::string url = base + add_control_token_to_endpoint(endpoint);
  try {
    start_worker("VelquoraControl", [this, url] {
      try {
        link::RequestOptions options;
        options.timeout(2.0);
        const link::Response r = secure_get(url, options);
        if (r.status == 403) {
          // The token current now: the revoke handler drops it if stale.
          post([this, token = get_control_token()] { handle_control_revoked(token); });
          return;
        }
        if (r.status == 503) {
          post([this] { handle_accessibility_unavailable(); });
          return;
        }
        set_status("Control: " + link::trim_unicode(r.text));
      } catch (const std::exception& e) {
        set_status(std::string("Control Error: ") + e.what());
      } catch (...) {
        set_status("Control Error: unknown error");
      }
    });
  } catch (const std::exception& e) {
    set_status(std::string("Control Error: ") + e.what());
  }
}

}  // namespace velquora
