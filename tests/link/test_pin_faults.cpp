// The pinned transport fails closed: when libcurl does not take an option
// that the pin depends on, or a call that drives the transfer fails, the
// request fails as what it is and nothing reaches the phone.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "link/curl_support.h"
#include "link/http_client.h"
#include "sim_phone.h"
#include "transport_test_util.h"

namespace velquora::link {
namespace {

using sim::Framing;
using sim::Reply;
using sim::SimPhone;

std::atomic<CURLoption> faulty_option{};
std::atomic<CURLcode> faulty_result{CURLE_OK};
std::atomic<detail::MultiCall> faulty_call{};

bool option_fault(CURLoption option, CURLcode& result) {
  if (option != faulty_option.load()) return false;
  result = faulty_result.load();
  return true;
}

CURLMcode multi_fault(detail::MultiCall call) {
  return call == faulty_call.load() ? CURLM_INTERNAL_ERROR : CURLM_OK;
}

bool contains(const std::string& s, const std::string& part) {
  return s.find(part) != std::string::npos;
}

class PinFaults : public ::testing::Test {
 protected:
  void TearDown() override {
    detail::curl_faults.setopt = nullptr;
    detail::curl_faults.multi = nullptr;
  }
  static void fail_option(CURLoption option, CURLcode result) {
    faulty_option = option;
    faulty_result = result;
    detail::curl_faults.setopt = &option_fault;
  }
  static void fail_multi(detail::MultiCall call) {
    faulty_call = call;
    detail::curl_faults.multi = &multi_fault;
  }
  // Lets the phone's accept loop record anything that did arrive.
  static void settle() { std::this_thread::sleep_for(std::chrono::milliseconds(150)); }

  SimPhone phone;
  const std::string query = "?control_token=TOKEN-7f3a9c2e51";
};

struct OptionCase {
  CURLoption option;
  const char* name;
};
const OptionCase pin_options[] = {
    {CURLOPT_SSL_CTX_FUNCTION, "certificate check"},
    {CURLOPT_SSL_CTX_DATA, "certificate check data"},
    {CURLOPT_SSL_VERIFYPEER, "peer verification"},
    {CURLOPT_SSL_VERIFYHOST, "host name verification"},
    {CURLOPT_SSL_SESSIONID_CACHE, "TLS session cache"},
    {CURLOPT_PREREQFUNCTION, "connection check"},
    {CURLOPT_PREREQDATA, "connection check data"},
    {CURLOPT_PROXY, "proxy"},
    {CURLOPT_NOPROXY, "proxy exceptions"},
};

TEST_F(PinFaults, AnOptionThePinNeedsThatIsRefusedStopsTheRequestBeforeAnyConnection) {
  PinnedSession session(phone.certificate().fingerprint);
  for (const OptionCase& c : pin_options) {
    // What a libcurl without OpenSSL answers for the certificate callback.
    fail_option(c.option, CURLE_NOT_BUILT_IN);
    std::string text;
    try {
      session.get(phone.base_url(8081) + "/back" + query, RequestOptions{}.timeout(5));
      text = "<no error>";
    } catch (const TlsError& e) {
      text = e.what();
    } catch (const std::exception& e) {
      ADD_FAILURE() << c.name << ": not a TlsError: " << e.what();
    }
    EXPECT_TRUE(contains(text, c.name)) << c.name << ": " << text;
    EXPECT_FALSE(contains(text, "TOKEN-")) << text;
  }
  settle();
  EXPECT_TRUE(phone.connections().empty());
  EXPECT_TRUE(phone.requests().empty());

  // The failures left nothing behind: the same session works once the
  // options take again.
  detail::curl_faults.setopt = nullptr;
  phone.set_reply(8081, "/back", Reply{.body = "ok"});
  EXPECT_EQ(session.get(phone.base_url(8081) + "/back" + query, RequestOptions{}.timeout(5)).text, "ok");
}

TEST_F(PinFaults, ACertificateCheckThatSilentlyDidNotTakeLetsNoRequestOut) {
  // libcurl reports success but the callback or its data is not in place:
  // the handshake runs unchecked, and the request must still not go out,
  // neither to the phone nor to a device with another certificate.
  SimPhone foreign;
  foreign.set_certificate(8081, sim::Certificate::generate("someone else"));
  for (CURLoption option : {CURLOPT_SSL_CTX_FUNCTION, CURLOPT_SSL_CTX_DATA}) {
    for (SimPhone* peer : {&phone, &foreign}) {
      peer->set_reply(8081, "/back", Reply{.body = "ok"});
      fail_option(option, CURLE_OK);
      PinnedSession session(phone.certificate().fingerprint);
      const bool own = peer == &phone;
      EXPECT_THROW(session.get(peer->base_url(8081) + "/back" + query, RequestOptions{}.timeout(5)), TlsError)
          << option << (own ? " own certificate" : " other certificate");
      settle();
      for (const auto& conn : peer->connections(8081)) EXPECT_FALSE(conn.http_bytes) << option;
      EXPECT_TRUE(peer->requests().empty()) << option << (own ? " own certificate" : " other certificate");
    }
  }
}

TEST_F(PinFaults, SessionCacheLeftOnDoesNotLetAResumedHandshakeSkipThePin) {
  // Each reply closes its connection, so the second GET needs a new one,
  // which would resume the first one's session and skip the certificate.
  fail_option(CURLOPT_SSL_SESSIONID_CACHE, CURLE_OK);
  phone.set_reply(8081, "/a", Reply{.body = "1", .framing = Framing::close});
  PinnedSession session(phone.certificate().fingerprint);
  EXPECT_EQ(session.get(phone.base_url(8081) + "/a", RequestOptions{}.timeout(5)).text, "1");
  EXPECT_THROW(session.get(phone.base_url(8081) + "/a" + query, RequestOptions{}.timeout(5)), TlsError);
  settle();
  EXPECT_EQ(phone.requests().size(), 1u);
}

TEST_F(PinFaults, AFailingMultiCallIsReportedAsItselfNotAsATimeOut) {
  phone.set_reply(8081, "/stall", Reply{.stall = true});
  phone.set_reply(8081, "/a", Reply{.body = "1"});
  for (detail::MultiCall call : {detail::MultiCall::perform, detail::MultiCall::poll}) {
    const int which = static_cast<int>(call);
    PinnedSession session(phone.certificate().fingerprint);
    fail_multi(call);
    std::atomic<bool> ended{false};
    std::string text;
    std::thread request([&] {
      try {
        session.get(phone.base_url(8081) + "/stall" + query, RequestOptions{}.timeout(30, 30));
        text = "<no error>";
      } catch (const TimeoutError& e) {
        text = std::string("reported as a time-out: ") + e.what();
      } catch (const ClosedError& e) {
        text = std::string("still waiting after 3 s: ") + e.what();
      } catch (const HttpError& e) {
        text = e.what();
      }
      ended = true;
    });
    // A failure that is not seen leaves the request waiting for its 30 s
    // time-out, or for ever: end it from outside.
    if (!velquora::testing::eventually([&] { return ended.load(); }, 3.0)) session.close();
    request.join();
    EXPECT_TRUE(contains(text, curl_multi_strerror(CURLM_INTERNAL_ERROR))) << which << ": " << text;
    EXPECT_FALSE(contains(text, "TOKEN-")) << text;
    // The session is still usable.
    detail::curl_faults.multi = nullptr;
    EXPECT_EQ(session.get(phone.base_url(8081) + "/a", RequestOptions{}.timeout(5)).text, "1") << which;
  }
}

}  // namespace
}  // namespace velquora::link
