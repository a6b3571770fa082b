// The pinned HTTPS client against the simulated phone over real TLS on
// loopback.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "link/http_client.h"
#include "sim_phone.h"
#include "transport_test_util.h"
#include "viewer_fixture.h"

namespace velquora::link {
namespace {

using sim::Connection;
using sim::Framing;
using sim::Reply;
using sim::Request;
using sim::SimPhone;
using velquora::testing::eventually;
using velquora::testing::ScopedEnv;
using velquora::testing::seconds_since;
using velquora::testing::SteadyClock;

std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return s;
}

std::string what_of(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "<no error>";
}

bool contains(const std::string& s, const std::string& part) {
  return s.find(part) != std::string::npos;
}

class PinnedTransport : public ::testing::Test {
 protected:
  SimPhone phone;
  PinnedSession session{phone.certificate().fingerprint};
  std::string url(const std::string& path, int port = 8081) { return phone.base_url(port) + path; }
};

TEST_F(PinnedTransport, GetReturnsStatusHeadersAndBody) {
  phone.set_reply(8081, "/control/state",
                  Reply{.status = 200, .body = R"({"ok": true, "n": 3})", .headers = {{"X-Phone", "sim"}}});
  const Response r = session.get(url("/control/state"), RequestOptions{}.timeout(5));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("x-phone"), "sim");
  EXPECT_EQ(r.json()["n"], 3);

  const Response missing = session.get(url("/nothing"), RequestOptions{}.timeout(5));
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.text, "Not Found");
  EXPECT_THROW(missing.json(), HttpError);
}

TEST_F(PinnedTransport, AnotherCertificateFailsBeforeAnyRequestByte) {
  const sim::Certificate other = sim::Certificate::generate("someone else");
  phone.set_certificate(8081, other);
  const std::string text = what_of([&] {
    try {
      session.get(url("/control/state?control_token=secret"), RequestOptions{}.timeout(5));
    } catch (const TlsError&) {
      throw;
    } catch (const std::exception& e) {
      throw std::runtime_error(std::string("not a TlsError: ") + e.what());
    }
  });
  EXPECT_TRUE(contains(text, phone.certificate().fingerprint)) << text;
  EXPECT_TRUE(contains(text, other.fingerprint)) << text;

  ASSERT_TRUE(eventually([&] { return !phone.connections(8081).empty(); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  for (const auto& c : phone.connections(8081)) EXPECT_FALSE(c.http_bytes) << "connection " << c.id;
  EXPECT_TRUE(phone.requests().empty());

  // The other port still holds the pinned certificate.
  EXPECT_EQ(session.get(url("/x", 8080), RequestOptions{}.timeout(5)).status, 404);
}

TEST_F(PinnedTransport, KeptAliveConnectionIsReusedWithoutNewHandshake) {
  phone.set_reply(8081, "/a", Reply{.body = "1"});
  EXPECT_EQ(session.get(url("/a")).text, "1");
  EXPECT_EQ(session.get(url("/a")).text, "1");
  const auto c = phone.connections(8081);
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(c[0].requests, 2);
}

TEST_F(PinnedTransport, EveryNewConnectionIsCheckedEvenWhenResumable) {
  // Each reply closes its connection, so the second GET makes a new one. The
  // phone shares its ticket key between certificates: a client that resumed
  // the first session would never see the second certificate.
  phone.set_reply(8081, "/a", Reply{.body = "1", .framing = Framing::close});
  EXPECT_EQ(session.get(url("/a")).text, "1");
  const sim::Certificate other = sim::Certificate::generate("someone else");
  phone.set_certificate(8081, other);
  const std::string text = what_of([&] { session.get(url("/a")); });
  EXPECT_TRUE(contains(text, other.fingerprint)) << text;
  EXPECT_EQ(phone.requests().size(), 1u);
}

TEST_F(PinnedTransport, EnvironmentSettingsAreIgnored) {
  // A proxy that does not exist, credentials and CA bundles that do not exist.
  const std::string dead = "http://" + sim::unique_loopback_address() + ":9";
  ScopedEnv e1("https_proxy", dead.c_str()), e2("HTTPS_PROXY", dead.c_str()), e3("ALL_PROXY", dead.c_str()),
      e4("all_proxy", dead.c_str()), e5("http_proxy", dead.c_str()), e6("NO_PROXY", nullptr), e7("no_proxy", nullptr),
      e8("CURL_CA_BUNDLE", "/nonexistent/ca.pem"), e9("SSL_CERT_FILE", "/nonexistent/ca.pem"),
      e10("SSL_CERT_DIR", "/nonexistent"), e11("NETRC", "/nonexistent/netrc"), e12("CURL_HOME", "/nonexistent");
  phone.set_reply(8081, "/a", Reply{.body = "direct"});
  PinnedSession fresh(phone.certificate().fingerprint);
  EXPECT_EQ(fresh.get(url("/a"), RequestOptions{}.timeout(5)).text, "direct");
  ASSERT_EQ(phone.requests().size(), 1u);
  EXPECT_FALSE(phone.requests()[0].header("Authorization").has_value());
}

TEST_F(PinnedTransport, QueryParamsAreFormEncodedAndHeadersSent) {
  phone.set_reply(8081, "/control/request", Reply{.body = "{}"});
  RequestOptions o;
  o.params = {{"name", "Anna's PC & co"}, {"x", "a+b/c=d~e"}, {"empty", ""}};
  o.headers = {{"Cache-Control", "no-cache"}, {"X-Test", "1"}};
  session.get(url("/control/request"), o);
  session.get(url("/control/request?pin=1"), RequestOptions{.params = {{"k", "v w"}}});
  const auto reqs = phone.requests(8081, "/control/request");
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].raw_query, "name=Anna%27s+PC+%26+co&x=a%2Bb%2Fc%3Dd~e&empty=");
  EXPECT_EQ(reqs[0].query_value("name"), "Anna's PC & co");
  EXPECT_EQ(reqs[0].header("cache-control"), "no-cache");
  EXPECT_EQ(reqs[0].header("x-test"), "1");
  EXPECT_EQ(reqs[1].raw_query, "pin=1&k=v+w");
}

TEST_F(PinnedTransport, ReadTimeOutIsTheLongestSilence) {
  // The slow request reuses an open connection, so only the silence is timed:
  // a handshake slowed by a sanitizer must not count against the bound.
  phone.set_reply(8081, "/a", Reply{.body = "1"});
  phone.set_reply(8081, "/slow", Reply{.body = "late", .delay_sec = 3});
  ASSERT_EQ(session.get(url("/a")).text, "1");
  const auto start = SteadyClock::now();
  EXPECT_THROW(session.get(url("/slow"), RequestOptions{}.timeout(5, 0.5)), TimeoutError);
  const double took = seconds_since(start);
  EXPECT_GE(took, 0.45);
  EXPECT_LT(took, 1.5);
  const auto reqs = phone.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].connection_id, reqs[1].connection_id) << "the timed request made a new connection";
}

TEST_F(PinnedTransport, TrickledBodyWithinTheTimeOutCompletes) {
  // 12 pieces, 0.15 s apart: 1.65 s in all, never 0.5 s of silence.
  const std::string body = pattern(1200);
  phone.set_reply(8081, "/trickle", Reply{.body = body, .trickle_bytes = 100, .trickle_interval_sec = 0.15});
  const auto start = SteadyClock::now();
  EXPECT_EQ(session.get(url("/trickle"), RequestOptions{}.timeout(5, 0.5)).text, body);
  EXPECT_GE(seconds_since(start), 1.5);

  auto s = session.get_stream(url("/trickle"), RequestOptions{}.timeout(5, 0.5));
  EXPECT_EQ(s->read_all(), body);
}

TEST_F(PinnedTransport, StreamedBodyComesInChunksOfAtMostTheMaximum) {
  const std::string body = pattern(300 * 1024 + 17);
  for (Framing framing : {Framing::chunked, Framing::content_length, Framing::close}) {
    phone.set_reply(8080, "/stream", Reply{.body = body, .content_type = "image/jpeg", .framing = framing});
    for (std::size_t max : {std::size_t{4096}, std::size_t{65536}}) {
      auto s =
          session.get_stream(url("/stream", 8080), RequestOptions{.headers = {{"Connection", "close"}}}.timeout(5));
      EXPECT_EQ(s->status(), 200);
      std::string got;
      std::size_t largest = 0;
      for (std::string_view chunk = s->read_chunk(max); !chunk.empty(); chunk = s->read_chunk(max)) {
        largest = std::max(largest, chunk.size());
        got.append(chunk);
      }
      EXPECT_LE(largest, max);
      EXPECT_EQ(got.size(), body.size()) << "max " << max;
      EXPECT_TRUE(got == body) << "max " << max;
      EXPECT_TRUE(s->read_chunk(max).empty());
    }
  }
}

TEST_F(PinnedTransport, UnstreamedBodyLargerThanItsLimitIsAnError) {
  constexpr std::size_t limit = 64 * 1024;
  const std::string fits = pattern(limit);
  const std::string over = pattern(limit + 1);
  const std::string huge = pattern(8 << 20);
  for (Framing framing : {Framing::content_length, Framing::chunked, Framing::close}) {
    SCOPED_TRACE(static_cast<int>(framing));
    RequestOptions options = RequestOptions{}.timeout(5);
    options.max_body_bytes = limit;
    phone.set_reply(8081, "/fits", Reply{.body = fits, .framing = framing});
    phone.set_reply(8081, "/over", Reply{.body = over, .framing = framing});
    phone.set_reply(8081, "/huge", Reply{.body = huge, .framing = framing});
    const Response ok = session.get(url("/fits"), options);
    EXPECT_EQ(ok.text.size(), limit);
    for (const char* path : {"/over", "/huge"}) {
      const std::string error = what_of([&] { session.get(url(path), options); });
      EXPECT_EQ(error, "The reply from " + url(path) + " is larger than 65536 bytes") << path;
    }
    // The session goes on after a refused reply.
    EXPECT_EQ(session.get(url("/fits"), options).text.size(), limit);
    // Without a limit the same body is read whole.
    EXPECT_EQ(session.get(url("/over"), RequestOptions{}.timeout(5)).text.size(), limit + 1);
  }
}

TEST_F(PinnedTransport, SilentStreamTimesOutAndBrokenBodyIsAnError) {
  phone.set_handler(8080, "/stream", [](const Request&, Connection& c) {
    c.send_head(200, {}, Framing::close);
    c.write("--frame\r\n");
    c.hold();
  });
  auto s = session.get_stream(url("/stream", 8080), RequestOptions{}.timeout(5, 0.5));
  EXPECT_EQ(s->read_chunk(4096), "--frame\r\n");
  const auto start = SteadyClock::now();
  EXPECT_THROW(s->read_chunk(4096), TimeoutError);
  EXPECT_LT(seconds_since(start), 1.5);

  phone.set_reply(8081, "/file/download", Reply{.body = pattern(1000), .close_after_bytes = 100});
  EXPECT_THROW(session.get(url("/file/download"), RequestOptions{}.timeout(5)), HttpError);
  auto d = session.get_stream(url("/file/download"), RequestOptions{}.timeout(5));
  EXPECT_THROW(d->read_all(), HttpError);
}

TEST_F(PinnedTransport, CloseFromAnotherThreadEndsABlockedReadAtOnce) {
  phone.set_handler(8080, "/stream", [](const Request&, Connection& c) {
    c.send_head(200, {}, Framing::close);
    c.hold();
  });
  phone.set_reply(8081, "/stall", Reply{.stall = true});
  enum Which { response_close, session_close, session_close_unstreamed };
  for (Which which : {response_close, session_close, session_close_unstreamed}) {
    PinnedSession s(phone.certificate().fingerprint);
    std::shared_ptr<StreamResponse> r;
    if (which != session_close_unstreamed) r = s.get_stream(url("/stream", 8080), RequestOptions{}.timeout(30));
    std::atomic<bool> ended{false};
    std::string error;
    std::thread reader([&] {
      try {
        if (r)
          r->read_chunk(4096);
        else
          s.get(url("/stall"), RequestOptions{}.timeout(30));
      } catch (const ClosedError& e) {
        error = e.what();
      } catch (const std::exception& e) {
        error = std::string("wrong error: ") + e.what();
      }
      ended = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(ended) << which;
    const auto start = SteadyClock::now();
    if (which == response_close)
      r->close();
    else
      s.close();
    ASSERT_TRUE(eventually([&] { return ended.load(); }, 2.0)) << which;
    EXPECT_LT(seconds_since(start), 0.2) << which;
    reader.join();
    EXPECT_FALSE(error.empty()) << which;
    EXPECT_FALSE(contains(error, "wrong error")) << error;
    // Idempotent, and a closed session takes no more requests.
    if (r) r->close();
    s.close();
    if (which != response_close) {
      EXPECT_THROW(s.get(url("/x")), ClosedError);
    }
  }
}

TEST_F(PinnedTransport, PlainHttpPortIsAWrongVersionNumber) {
  phone.set_mode(8081, sim::PortMode::plain_tcp);
  const std::string text = what_of([&] {
    try {
      session.get(url("/control/state"), RequestOptions{}.timeout(5));
    } catch (const TlsError&) {
      throw;
    } catch (const std::exception& e) {
      throw std::runtime_error(std::string("not a TlsError: ") + e.what());
    }
  });
  EXPECT_TRUE(contains(text, "WRONG_VERSION_NUMBER")) << text;
}

TEST_F(PinnedTransport, ConnectTimeOutCoversTheHandshake) {
  const std::string address = sim::unique_loopback_address();
  velquora::testing::SilentListener silent(address, 8081);
  const auto start = SteadyClock::now();
  EXPECT_THROW(session.get("https://" + address + ":8081/x", RequestOptions{}.timeout(0.5, 30)), TimeoutError);
  EXPECT_LT(seconds_since(start), 1.5);
}

TEST_F(PinnedTransport, ConnectionRefusedIsAnHttpError) {
  const auto start = SteadyClock::now();
  try {
    session.get("https://" + sim::unique_loopback_address() + ":8081/x", RequestOptions{}.timeout(5));
    FAIL() << "no error";
  } catch (const TlsError& e) {
    FAIL() << "a refused connection is not a TLS failure: " << e.what();
  } catch (const HttpError&) {
  }
  EXPECT_LT(seconds_since(start), 1.0);
}

TEST_F(PinnedTransport, ErrorTextsNeverHoldTheQueryOrUserInformation) {
  const std::string token = "TOKEN-7f3a9c2e51";
  const std::string pin = "482913";
  const std::string password = "hunter22-pw";
  const std::string refused = sim::unique_loopback_address();
  const std::string silent = sim::unique_loopback_address();
  velquora::testing::SilentListener silent_listener(silent, 8081);
  const sim::Certificate other = sim::Certificate::generate("someone else");

  phone.set_reply(8081, "/slow", Reply{.body = "late", .delay_sec = 3});
  phone.set_reply(8081, "/file/download", Reply{.body = pattern(1000), .close_after_bytes = 100});
  phone.set_handler(8081, "/vanish", [](const Request&, Connection& c) { c.close(); });
  phone.set_handler(8080, "/stream", [](const Request&, Connection& c) {
    c.send_head(200, {}, Framing::close);
    c.write("--frame\r\n");
    c.hold();
  });
  SimPhone foreign;  // another certificate on 8081
  foreign.set_certificate(8081, other);
  SimPhone plain;
  plain.set_mode(8081, sim::PortMode::plain_tcp);

  const auto on = [](const std::string& address, int port, const std::string& rest) {
    return "https://" + address + ":" + std::to_string(port) + rest;
  };
  const std::string q = "?control_token=" + token;
  struct Case {
    std::string name;
    std::function<void()> request;
    std::string shown;  // how the text names the URL; empty: it need not
  };
  const std::vector<Case> cases = {
      {"refused", [&] { session.get(on(refused, 8081, "/back" + q), RequestOptions{}.timeout(5)); },
       on(refused, 8081, "/back")},
      {"refused, user information",
       [&] { session.get("https://anna:" + password + "@" + refused + ":8081/home" + q, RequestOptions{}.timeout(5)); },
       on(refused, 8081, "/home")},
      {"refused, query from params",
       [&] {
         session.get(on(refused, 8081, "/control/state"),
                     RequestOptions{.params = {{"control_token", token}}}.timeout(5));
       },
       on(refused, 8081, "/control/state")},
      {"connect time-out", [&] { session.get(on(silent, 8081, "/recent" + q), RequestOptions{}.timeout(0.3, 30)); },
       on(silent, 8081, "/recent")},
      {"read time-out", [&] { session.get(url("/slow" + q), RequestOptions{}.timeout(5, 0.3)); }, url("/slow")},
      {"stream read time-out",
       [&] {
         auto s = session.get_stream(url("/stream?pin=" + pin, 8080), RequestOptions{}.timeout(5, 0.3));
         for (;;) s->read_chunk(4096);
       },
       url("/stream", 8080)},
      {"certificate mismatch", [&] { session.get(foreign.base_url(8081) + "/back" + q, RequestOptions{}.timeout(5)); },
       ""},
      {"plain TCP port", [&] { session.get(plain.base_url(8081) + "/back" + q, RequestOptions{}.timeout(5)); },
       plain.base_url(8081) + "/back"},
      {"closed mid-body", [&] { session.get(url("/file/download" + q), RequestOptions{}.timeout(5)); },
       url("/file/download")},
      {"closed mid-body, streamed",
       [&] { session.get_stream(url("/file/download" + q), RequestOptions{}.timeout(5))->read_all(); },
       url("/file/download")},
      {"closed before a reply", [&] { session.get(url("/vanish" + q), RequestOptions{}.timeout(5)); }, url("/vanish")},
      {"closed before a reply, streamed", [&] { session.get_stream(url("/vanish" + q), RequestOptions{}.timeout(5)); },
       url("/vanish")},
  };
  for (const Case& c : cases) {
    const std::string text = what_of(c.request);
    EXPECT_NE(text, "<no error>") << c.name;
    EXPECT_FALSE(contains(text, token)) << c.name << ": " << text;
    EXPECT_FALSE(contains(text, pin)) << c.name << ": " << text;
    EXPECT_FALSE(contains(text, password)) << c.name << ": " << text;
    if (!c.shown.empty()) {
      EXPECT_TRUE(contains(text, c.shown)) << c.name << ": " << text;
    }
  }
  // A plain-HTTP port still reads as what it is.
  EXPECT_TRUE(contains(what_of(cases[7].request), "WRONG_VERSION_NUMBER"));
}

TEST_F(PinnedTransport, JsonErrorDoesNotQuoteTheReply) {
  const std::string token = "TOKEN-7f3a9c2e51";
  for (const std::string& body : {R"({"control_token": ")" + token, R"({"control_token": )" + token + "}"}) {
    phone.set_reply(8081, "/control/request", Reply{.body = body});
    const Response r = session.get(url("/control/request"), RequestOptions{}.timeout(5));
    const std::string text = what_of([&] { (void)r.json(); });
    EXPECT_TRUE(contains(text, "not valid JSON")) << text;
    EXPECT_FALSE(contains(text, token)) << text;
  }
}

TEST(PinnedTlsAdapter, RejectsAMalformedPin) {
  EXPECT_THROW(PinnedTlsAdapter("abc"), TlsError);
  EXPECT_THROW(PinnedTlsAdapter(std::string(64, 'g')), TlsError);
  EXPECT_EQ(PinnedTlsAdapter(std::string(64, 'A')).fingerprint, std::string(64, 'a'));
}

}  // namespace
}  // namespace velquora::link
