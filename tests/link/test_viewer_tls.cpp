// The viewer's identity check, trust file and shared GET, on the real viewer
// under Tk, against the simulated phone.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <thread>

#include "link/http_client.h"
#include "link/tls_identity.h"
#include "link/tls_thread_state.h"
#include "sim_phone.h"
#include "viewer_fixture.h"

namespace velquora {
namespace {

using sim::Reply;
using sim::SimPhone;

// Reads the whole file in binary mode. A file that cannot be opened gives an empty string.
std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Builds the exact trust question the viewer must show: the verification code and the colon-form
// fingerprint, with blank lines between the parts.
std::string question_for(const sim::Certificate& c) {
  return "Compare this code with the TLS Code shown on the phone:\n\n" + link::tls_verification_code(c.der) +
         "\n\nApprove only if both codes are identical.\n\nCertificate SHA-256:\n" +
         link::readable_fingerprint(c.fingerprint) + "\n\nTrust this Velquora installation?";
}

// What the open message box's message looks like, read once the box is up;
// then the box is answered with `button`.
struct BoxLayout {
  // seen stays false if the box never appeared within the allowed tries.
  bool seen = false;
  int wrap_px = 0;    // the message's wrap length
  int widest_px = 0;  // its widest line in its own font
  int lines = 0;      // its own lines
  int linespace = 0;  // the font's line height
  int reqheight = 0;  // the message's requested height
};

// Polls every 20 ms until the message box's button exists. It then measures the message: wrap
// length, requested height, line height, and each line's width in the message's own font. Finally
// it invokes the button to close the box. With 500 tries it gives up after about 10 s without
// answering.
struct InspectBox {
  tk::App* a;
  std::string button;
  std::shared_ptr<BoxLayout> out;
  void operator()(int tries_left) const {
    const std::string dlg = ".__tk__messagebox";
    const std::string msg = dlg + ".msg";
    if (a->exists(dlg + "." + button)) {
      // Idle tasks are flushed first, so the requested height reflects the laid-out text.
      a->call({"update", "idletasks"});
      const std::string font = a->call_str({msg, "cget", "-font"});
      const std::string text = a->call_str({msg, "cget", "-text"});
      // -wraplength may be in screen units such as "3i", so winfo pixels converts it.
      out->wrap_px = a->call_int({"winfo", "pixels", msg, a->call({msg, "cget", "-wraplength"})});
      out->linespace = a->call_int({"font", "metrics", font, "-linespace"});
      out->reqheight = a->call_int({"winfo", "reqheight", msg});
      // Splits on '\n'. Consecutive line breaks give empty lines, which still count, so the
      // question's blank lines add to lines.
      for (std::size_t start = 0;;) {
        const std::size_t end = text.find('\n', start);
        const std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
        out->widest_px = std::max(out->widest_px, a->call_int({"font", "measure", font, line}));
        ++out->lines;
        if (end == std::string::npos) break;
        start = end + 1;
      }
      out->seen = true;
      a->call({dlg + "." + button, "invoke"});
      return;
    }
    if (tries_left > 0) {
      // The callback outlives this call, so it holds a copy. out is a shared_ptr, so the copy
      // writes to the same results.
      InspectBox next = *this;
      a->after(20, [next, tries_left] { next(tries_left - 1); });
    }
  }
};

class ViewerTls : public velquora::testing::ViewerTest {
 protected:
  // The phone is created only if the base setup succeeded. The /control/state reply on 8081 gives
  // secure_get a 200 to fetch.
  void SetUp() override {
    ViewerTest::SetUp();
    if (HasFatalFailure()) return;
    phone = std::make_unique<SimPhone>();
    phone->set_reply(8081, "/control/state", Reply{.body = "{}"});
  }
  void TearDown() override {
    // The phone is destroyed before the base teardown runs.
    phone.reset();
    ViewerTest::TearDown();
  }
  const std::string& fp() const { return phone->certificate().fingerprint; }
  std::string state_url() const { return phone->base_url(8081) + "/control/state"; }
  link::RequestOptions quick() const { return link::RequestOptions{}.timeout(5); }

  std::unique_ptr<SimPhone> phone;
};

// The first check asks once, then pins, saves and reloads the fingerprint. Later checks with the
// same certificate, from the same phone or from another phone presenting it on 8080, ask nothing.
// pump(300) gives a stray box time to appear before the count. Each successful check still
// installs a new thread-state store.
TEST_F(ViewerTls, FirstContactAsksSavesAndPinsThenAcceptsSilently) {
  ASSERT_EQ(viewer->tls_trust_file.filename(), "trusted_tls_fingerprints.json");
  answer_message_box_later("yes");
  EXPECT_TRUE(viewer->ensure_tls_identity(phone->address()));
  EXPECT_EQ(boxes_answered(), 1);
  EXPECT_EQ(answered_title(), "Verify Velquora TLS Identity");
  EXPECT_EQ(answered_message(), question_for(phone->certificate()));
  EXPECT_EQ(viewer->get_pinned_tls_fingerprint(), fp());
  EXPECT_EQ(slurp(viewer->tls_trust_file), link::format_trust_file({fp()}));
  EXPECT_EQ(viewer->load_trusted_tls_fingerprints(), std::set<std::string>{fp()});

  // Again, and from another address with the same certificate: no question,
  // but a new store every time.
  const auto store = viewer->get_tls_thread_state();
  EXPECT_TRUE(viewer->ensure_tls_identity(phone->address()));
  SimPhone elsewhere;
  elsewhere.set_certificate(8080, phone->certificate());
  EXPECT_TRUE(viewer->ensure_tls_identity(elsewhere.address()));
  pump(300);
  EXPECT_EQ(boxes_answered(), 1);
  EXPECT_NE(viewer->get_tls_thread_state(), store);
}

// The question has 10 lines, blank ones included. A wrap length of at least the widest line means
// the fingerprint line never breaks. A height below 11 line heights means no extra lines were
// added. A plain message box keeps a wrap length of 3 inches.
TEST_F(ViewerTls, TrustQuestionBreaksOnlyAtItsOwnLineEnds) {
  auto question = std::make_shared<BoxLayout>();
  app->after(0, [box = InspectBox{app.get(), "yes", question}] { box(500); });
  EXPECT_TRUE(viewer->ensure_tls_identity(phone->address()));
  ASSERT_TRUE(question->seen);
  EXPECT_EQ(question->lines, 10);
  EXPECT_GE(question->wrap_px, question->widest_px) << "the fingerprint's line would wrap";
  EXPECT_LT(question->reqheight, (question->lines + 1) * question->linespace) << "more lines than the text has";

  // Other boxes keep the usual width.
  auto other = std::make_shared<BoxLayout>();
  app->after(0, [box = InspectBox{app.get(), "ok", other}] { box(500); });
  app->message_box("ok", "warning", "Other", "text");
  ASSERT_TRUE(other->seen);
  EXPECT_EQ(other->wrap_px, app->call_int({"winfo", "pixels", ".", "3i"}));
}

// A renewed certificate on 8080 asks again and moves the pin. The file keeps the old fingerprint
// next to the new one.
TEST_F(ViewerTls, ChangedCertificateAsksAgainAndKeepsTheOldEntry) {
  answer_message_box_later("yes");
  ASSERT_TRUE(viewer->ensure_tls_identity(phone->address()));
  const std::string old_fp = fp();
  const auto other = sim::Certificate::generate("renewed");
  phone->set_certificate(8080, other);

  answer_message_box_later("yes");
  EXPECT_TRUE(viewer->ensure_tls_identity(phone->address()));
  EXPECT_EQ(boxes_answered(), 2);
  EXPECT_EQ(answered_message(), question_for(other));
  EXPECT_EQ(viewer->get_pinned_tls_fingerprint(), other.fingerprint);
  EXPECT_EQ(slurp(viewer->tls_trust_file), link::format_trust_file({old_fp, other.fingerprint}));
}

// Refusing a different phone leaves the pin, the thread-state store, the in-memory set and the
// file exactly as they were.
TEST_F(ViewerTls, NoChangesNothing) {
  answer_message_box_later("yes");
  ASSERT_TRUE(viewer->ensure_tls_identity(phone->address()));
  const auto store = viewer->get_tls_thread_state();
  const std::string file_before = slurp(viewer->tls_trust_file);

  SimPhone stranger;
  answer_message_box_later("no");
  EXPECT_FALSE(viewer->ensure_tls_identity(stranger.address()));
  EXPECT_EQ(boxes_answered(), 2);
  EXPECT_EQ(viewer->get_pinned_tls_fingerprint(), fp());
  EXPECT_EQ(viewer->get_tls_thread_state(), store);
  EXPECT_EQ(viewer->trusted_tls_fingerprints, std::set<std::string>{fp()});
  EXPECT_EQ(slurp(viewer->tls_trust_file), file_before);
}

// Refusing on first contact leaves no pin and an empty set, and creates no file.
TEST_F(ViewerTls, FirstRefusalLeavesNoPinAndNoFile) {
  answer_message_box_later("no");
  EXPECT_FALSE(viewer->ensure_tls_identity(phone->address()));
  EXPECT_TRUE(viewer->get_pinned_tls_fingerprint().empty());
  EXPECT_TRUE(viewer->trusted_tls_fingerprints.empty());
  EXPECT_FALSE(std::filesystem::exists(viewer->tls_trust_file));
}

TEST_F(ViewerTls, AnUnreadableTrustFileSurvivesTheFirstApproval) {
  // Approvals followed by bytes the reader cannot take: the file counts as
  // empty, and its bytes must outlive the save that replaces it.
  const std::string damaged =
      R"({"trusted_fingerprints": [")" + std::string(64, 'a') + R"("]})" + std::string(1, '\0') + "garbage";
  std::filesystem::create_directories(viewer->tls_trust_file.parent_path());
  std::ofstream(viewer->tls_trust_file, std::ios::binary) << damaged;
  // The set is reloaded from the damaged file, as happens at startup.
  viewer->trusted_tls_fingerprints = viewer->load_trusted_tls_fingerprints();
  EXPECT_TRUE(viewer->trusted_tls_fingerprints.empty());

  answer_message_box_later("yes");
  EXPECT_TRUE(viewer->ensure_tls_identity(phone->address()));
  pump(300);
  EXPECT_EQ(boxes_answered(), 1) << "only the trust question";
  EXPECT_EQ(slurp(viewer->tls_trust_file), link::format_trust_file({fp()}));
  auto kept = viewer->tls_trust_file;
  kept += ".bad";
  EXPECT_EQ(slurp(kept), damaged);
}

// A regular file where the trust folder should be makes the save fail. The approval still holds: a
// warning box shows the fixed lead followed by the error text. The pin is set, secure_get
// succeeds, and a second check asks nothing because the fingerprint is trusted in memory.
TEST_F(ViewerTls, SaveFailureWarnsAndThePinStillHolds) {
  // A file where the trust file's folder should be.
  std::ofstream(appdata->path() / "Dorvanel") << "in the way";
  answer_message_box_later("yes");
  answer_message_box_later("ok");
  EXPECT_TRUE(viewer->ensure_tls_identity(phone->address()));
  EXPECT_EQ(boxes_answered(), 2);
  EXPECT_EQ(answered_title(), "TLS Trust Storage");
  const std::string lead = "The certificate is verified for this run, but its trust record could not be saved.\n\n";
  EXPECT_EQ(answered_message().substr(0, lead.size()), lead);
  EXPECT_GT(answered_message().size(), lead.size()) << "the error's text follows";
  EXPECT_EQ(viewer->get_pinned_tls_fingerprint(), fp());
  EXPECT_EQ(viewer->secure_get(state_url(), quick()).status, 200);

  // Still approved for the rest of the run.
  EXPECT_TRUE(viewer->ensure_tls_identity(phone->address()));
  pump(300);
  EXPECT_EQ(boxes_answered(), 2);
}

// An address with no listener throws std::runtime_error with no question asked. The pin and the
// store stay unchanged.
TEST_F(ViewerTls, UnreachablePhoneRaisesAndChangesNothing) {
  answer_message_box_later("yes");
  ASSERT_TRUE(viewer->ensure_tls_identity(phone->address()));
  const auto store = viewer->get_tls_thread_state();
  EXPECT_THROW(viewer->ensure_tls_identity(sim::unique_loopback_address()), std::runtime_error);
  EXPECT_EQ(viewer->get_pinned_tls_fingerprint(), fp());
  EXPECT_EQ(viewer->get_tls_thread_state(), store);
}

// Without a verified identity, secure_get throws TlsError with this exact text. No session is
// stored and no connection reaches the phone.
TEST_F(ViewerTls, SecureGetNeedsAVerifiedIdentity) {
  try {
    viewer->secure_get(state_url(), quick());
    FAIL() << "no error";
  } catch (const link::TlsError& e) {
    EXPECT_STREQ(e.what(), "Velquora TLS identity is not verified");
  }
  EXPECT_EQ(viewer->get_tls_thread_state()->size(), 0u);
  EXPECT_TRUE(phone->connections().empty());

  answer_message_box_later("yes");
  ASSERT_TRUE(viewer->ensure_tls_identity(phone->address()));
  EXPECT_EQ(viewer->secure_get(state_url(), quick()).status, 200);
}

// Two GETs on the main thread share one connection. The worker thread opens its own connection,
// and its session is gone once the thread ends. A new identity check replaces the store, so the
// next main-thread GET opens a third connection. Five requests reach the phone in all.
TEST_F(ViewerTls, SecureGetKeepsOneSessionPerThreadUntilTheNextCheck) {
  answer_message_box_later("yes");
  ASSERT_TRUE(viewer->ensure_tls_identity(phone->address()));
  viewer->secure_get(state_url(), quick());
  viewer->secure_get(state_url(), quick());
  EXPECT_EQ(phone->connections(8081).size(), 1u);

  int worker_status = 0;
  std::thread([&] {
    worker_status = viewer->secure_get(state_url(), quick()).status;
    worker_status = viewer->secure_get(state_url(), quick()).status;
  }).join();
  EXPECT_EQ(worker_status, 200);
  EXPECT_EQ(phone->connections(8081).size(), 2u);
  EXPECT_EQ(viewer->get_tls_thread_state()->size(), 1u) << "the ended worker's session is gone";

  // A new identity check: the main thread's next GET builds a new session.
  ASSERT_TRUE(viewer->ensure_tls_identity(phone->address()));
  viewer->secure_get(state_url(), quick());
  EXPECT_EQ(phone->connections(8081).size(), 3u);
  EXPECT_EQ(phone->requests(8081, "/control/state").size(), 5u);
}

// The pin is checked on the control port too. When 8081 presents another certificate, the GET
// fails with both fingerprints in the message, and no request, so no control token, reaches the
// phone.
TEST_F(ViewerTls, PinGuardsTheControlPort) {
  answer_message_box_later("yes");
  ASSERT_TRUE(viewer->ensure_tls_identity(phone->address()));
  const auto other = sim::Certificate::generate("impostor");
  phone->set_certificate(8081, other);
  try {
    viewer->secure_get(state_url() + "?control_token=secret", quick());
    FAIL() << "no error";
  } catch (const link::TlsError& e) {
    EXPECT_NE(std::string(e.what()).find(other.fingerprint), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find(fp()), std::string::npos) << e.what();
  }
  EXPECT_TRUE(phone->requests().empty());
}

}  // namespace
}  // namespace velquora
