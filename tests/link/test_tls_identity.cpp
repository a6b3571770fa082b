// Fingerprints, the verification code, the bare certificate fetch and the
// trust file.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>

#include "file_permissions.h"
#include "link/tls_identity.h"
#include "platform/fd.h"
#include "sim_phone.h"
#include "transport_test_util.h"
#include "viewer_fixture.h"

namespace velquora::link {
namespace {

using velquora::testing::eventually;
using velquora::testing::FilePermissionsEnforced;
using velquora::testing::seconds_since;
using velquora::testing::SteadyClock;
using velquora::testing::TempDir;

// Copies each character of the string into a byte vector, so a test input such as "abc" is hashed
// as exactly those three bytes, with no terminator.
std::vector<unsigned char> bytes(const std::string& s) {
  return {s.begin(), s.end()};
}

// Reads the whole file in binary mode, so NULs, CRLF pairs and invalid UTF-8 survive the
// comparison; a file that cannot be opened gives an empty string rather than an error.
std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Truncates the file and writes the text byte for byte, so a test can plant exact contents,
// including NULs and bytes that are not UTF-8, for the reader or writer to handle.
void spit(const std::filesystem::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

// ---------------------------------------------------------------- formats

TEST(Fingerprint, IsLowercaseSha256OfTheWholeDer) {
  // SHA-256("abc"), the FIPS 180-2 example.
  const std::string fp = certificate_fingerprint(bytes("abc"));
  // The fingerprint is 64 lowercase hex characters, two per digest byte, with no separators.
  EXPECT_EQ(fp, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

  // The colon form has 32 byte pairs of two characters plus 31 colons between them, which gives
  // the 95 characters checked next.
  const std::string readable = readable_fingerprint(fp);
  EXPECT_EQ(readable.size(), 95u);
  EXPECT_EQ(readable.substr(0, 12), "ba:78:16:bf:");
  EXPECT_EQ(readable,
            "ba:78:16:bf:8f:01:cf:ea:41:41:40:de:5d:ae:22:23:b0:03:61:a3:96:17:7a:9c:b4:10:ff:61:f2:00:15:ad");
}

// The code splits the value modulo a million into a thousands group and a units group, each padded
// to three digits. For the second case, 3325000100 modulo 1000000 is 100, which gives "000" and
// "100".
TEST(VerificationCode, FirstFourDigestBytesBigEndianModuloAMillion) {
  struct Case {
    std::string der;
    std::string code;
  } cases[] = {
      {"abc", "432 319"},        // 0xba7816bf = 3128432319
      {"cert-1008", "000 100"},  // 0xc62f79a4 = 3325000100: leading zeros stay
  };
  // Streaming c.der after the check makes a failing case name its input.
  for (const auto& c : cases) EXPECT_EQ(tls_verification_code(bytes(c.der)), c.code) << c.der;
}

// The code the phone shows, worked out here from the bytes it presents: the
// SHA-256 of the DER, its first four bytes big-endian, modulo a million.
std::string code_shown_by_phone(const std::vector<unsigned char>& der) {
  // The buffer is sized for any OpenSSL digest. The returned length is checked to be 32, the
  // SHA-256 size.
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // These are EXPECT rather than ASSERT checks because gtest's ASSERT macros can only be used in
  // functions that return void.
  EXPECT_EQ(EVP_Digest(der.data(), der.size(), digest, &length, EVP_sha256(), nullptr), 1);
  EXPECT_EQ(length, 32u);
  // Big-endian assembly puts digest[0] in the top byte, so the digest of "abc" gives 0xba7816bf =
  // 3128432319.
  const std::uint32_t head = (std::uint32_t{digest[0]} << 24) | (std::uint32_t{digest[1]} << 16) |
                             (std::uint32_t{digest[2]} << 8) | std::uint32_t{digest[3]};
  // "ddd ddd" is seven characters plus the terminator. head % 1000000u is below a million, so each
  // half has at most three digits and snprintf never truncates.
  char text[8];
  // With head = 3128432319: 432319 / 1000 = 432 and 432319 % 1000 = 319, giving "432 319". %03u
  // pads a group of 0 to "000".
  std::snprintf(text, sizeof text, "%03u %03u", (head % 1000000u) / 1000u, head % 1000u);
  return text;
}

// Checks the library's code against one computed independently, using certificates the simulated
// phone really presents rather than hand-picked bytes.
TEST(VerificationCode, MatchesTheSimulatedPhonesCertificate) {
  // Each phone has a fresh key, so a few phones try a few unrelated digests.
  for (int i = 0; i < 3; ++i) {
    sim::SimPhone phone;
    const auto presented = fetch_tls_certificate(phone.address(), 8080);
    // This ASSERT stops the iteration if the fetch returned other bytes, so a mismatch in the next
    // line can only come from the code computation.
    ASSERT_EQ(presented, phone.certificate().der);
    EXPECT_EQ(tls_verification_code(presented), code_shown_by_phone(presented));
  }
}

// ---------------------------------------------------------------- fetch

TEST(FetchCertificate, ReturnsThePhonesDerWithoutSendingHttp) {
  sim::SimPhone phone;
  const auto der = fetch_tls_certificate(phone.address(), 8080);
  EXPECT_EQ(der, phone.certificate().der);
  EXPECT_EQ(certificate_fingerprint(der), phone.certificate().fingerprint);

  // The phone's record of the connection can appear after the fetch returns, so it is polled. The
  // poll waits for exactly one connection on 8080 with a completed handshake.
  ASSERT_TRUE(eventually([&] {
    const auto c = phone.connections(8080);
    return c.size() == 1 && c[0].tls_established;
  }));
  // Give a stray request time to arrive before asserting there is none.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // After the pause there is still a single connection and it carried no HTTP bytes. The phone
  // also logged no request, so the fetch only handshakes and then closes.
  const auto records = phone.connections(8080);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_FALSE(records[0].http_bytes);
  EXPECT_TRUE(phone.requests().empty());
}

// A port in plain TCP mode answers the client's hello with bytes that are not TLS. The error text
// must carry OpenSSL's WRONG_VERSION_NUMBER reason.
TEST(FetchCertificate, PlainHttpPortIsAWrongVersionNumber) {
  sim::SimPhone phone;
  phone.set_mode(8080, sim::PortMode::plain_tcp);
  // A try/catch is used instead of EXPECT_THROW so the message text can be inspected. FAIL marks
  // the path where no exception came.
  try {
    fetch_tls_certificate(phone.address(), 8080);
    FAIL() << "no error";
  } catch (const TlsError& e) {
    EXPECT_NE(std::string(e.what()).find("WRONG_VERSION_NUMBER"), std::string::npos) << e.what();
  }
}

// Nothing listens on a fresh unique loopback address, so the connection is refused. The whole call
// must end within one second, so a retry loop or a long wait would fail this test.
TEST(FetchCertificate, ClosedPortFailsAtOnce) {
  const std::string nobody = sim::unique_loopback_address();
  const auto start = SteadyClock::now();
  try {
    fetch_tls_certificate(nobody, 8080);
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("refused"), std::string::npos) << e.what();
  }
  EXPECT_LT(seconds_since(start), 1.0);
}

// The fetch is given a 300 ms handshake limit. It must throw TlsError no earlier than 0.25 s (the
// limit less some slack) and well before 2 s.
TEST(FetchCertificate, SilentHandshakeHitsTheLimit) {
  const std::string address = sim::unique_loopback_address();
  velquora::testing::SilentListener silent(address, 8080);
  const auto start = SteadyClock::now();
  EXPECT_THROW(fetch_tls_certificate(address, 8080, {.handshake = std::chrono::milliseconds(300)}), TlsError);
  const double took = seconds_since(start);
  EXPECT_GE(took, 0.25);
  EXPECT_LT(took, 2.0);
}

// A peer that takes the connection, announces a full-size handshake record
// and then sends its body one byte per interval: every single wait of the
// client is short, the handshake as a whole never ends. It gives up after
// max_bytes and closes.
class DripPeer {
 public:
  // Binds the given address and port with SO_REUSEADDR and listens. A bind or listen failure
  // throws before the worker thread starts.
  DripPeer(const std::string& address, int port, std::chrono::milliseconds interval, int max_bytes)
      : listener_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    const int one = 1;
    ::setsockopt(listener_.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, address.c_str(), &sa.sin_addr);
    if (::bind(listener_.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(listener_.get(), 4) != 0)
      throw std::runtime_error("DripPeer: cannot listen on " + address);
    // The thread is started in the body, after every member that run reads has been initialized.
    // thread_ is also declared last.
    thread_ = std::thread([this, interval, max_bytes] { run(interval, max_bytes); });
  }
  // Shutdown order: stop_ is set under the mutex so run's wait predicate sees it, notify_all wakes
  // a pending wait at once, shutting the listener breaks a blocked accept, and then the thread is
  // joined.
  ~DripPeer() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    cv_.notify_all();
    ::shutdown(listener_.get(), SHUT_RDWR);  // ends a pending accept
    thread_.join();
  }
  DripPeer(const DripPeer&) = delete;
  DripPeer& operator=(const DripPeer&) = delete;

  // Reads the atomic counter, because run increments it on its own thread.
  int bytes_sent() const { return sent_; }

 private:
  // Serves one connection only. It accepts, sends the five-byte record header, then sends up to
  // max_bytes zero bytes, one per interval. Each wait ends early once stop_ is set, so destruction
  // never sits out a full interval. A failed send, for example after the client has closed, ends
  // the loop. The accepted socket closes when run returns.
  void run(std::chrono::milliseconds interval, int max_bytes) {
    const platform::Fd peer(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    // After the destructor shuts the listener down, accept4 fails and the Fd is empty, so run
    // returns without serving.
    if (!peer) return;
    // Handshake record, TLS 1.2 framing, 16384 bytes to come.
    static const unsigned char head[] = {0x16, 0x03, 0x03, 0x40, 0x00};
    // MSG_NOSIGNAL keeps a send to a closed client from raising SIGPIPE; the send just fails.
    if (::send(peer.get(), head, sizeof head, MSG_NOSIGNAL) != sizeof head) return;
    std::unique_lock lock(mutex_);
    for (int i = 0; i < max_bytes; ++i) {
      // wait_for with a predicate returns true only when stop_ was set. False means the interval
      // passed, so the next byte goes out.
      if (cv_.wait_for(lock, interval, [this] { return stop_; })) return;
      const unsigned char byte = 0;
      if (::send(peer.get(), &byte, 1, MSG_NOSIGNAL) != 1) return;
      // Only drip bytes are counted, not the header.
      ++sent_;
    }
  }

  platform::Fd listener_;
  std::mutex mutex_;
  std::condition_variable cv_;
  // stop_ is guarded by mutex_ and is read by run's wait predicate.
  bool stop_ = false;
  // sent_ is atomic because the test thread reads it while run may still be writing it.
  std::atomic<int> sent_{0};
  std::thread thread_;
};

TEST(FetchCertificate, DrippingHandshakeEndsAtItsDeadline) {
  // One byte a second: each wait is well inside 5 s. The connection is made
  // at once, so the whole fetch gets 5 s for the handshake.
  const std::string address = sim::unique_loopback_address();
  // At 1 s per byte, 14 bytes would keep the handshake going for about 14 s. The fetch must stop
  // near its 5 s deadline instead, between 4.5 s and 7 s, so the limit covers the whole handshake
  // and not each read.
  DripPeer drip(address, 8080, std::chrono::seconds(1), 14);
  const auto start = SteadyClock::now();
  try {
    fetch_tls_certificate(address, 8080);
    FAIL() << "no error";
  } catch (const TlsError& e) {
    EXPECT_NE(std::string(e.what()).find("timed out"), std::string::npos) << e.what();
  }
  const double took = seconds_since(start);
  EXPECT_GE(took, 4.5);
  EXPECT_LT(took, 7.0);
  // Around five bytes go out before the deadline. At least three shows the client kept receiving
  // data, so the timeout came from the overall deadline rather than from one idle read.
  EXPECT_GE(drip.bytes_sent(), 3) << "the peer did keep the handshake alive";
}

// A server that completes a handshake without any certificate would need an
// anonymous cipher suite, which OpenSSL's default client settings (used by
// the fetch) never offer, and TLS 1.3 does not allow; that case cannot be
// produced here.

// ---------------------------------------------------------------- trust file reading

const std::string A = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
// A and B are distinct, well-formed lowercase 64-hex-digit entries. upper() produces the uppercase
// forms that the reader has to fold.
const std::string B = "fedcba9876543210fedcba9876543210fedcba9876543210fedcba9876543210";
std::string upper(std::string s) {
  // The cast to unsigned char comes before toupper because passing a negative char value to it is
  // undefined.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}
// These 64 decimal digits are also valid hex. Written without quotes they form a JSON number, and
// one case expects the reader to take that number by its literal text.
const std::string DIGITS64 = "1234567890123456789012345678901234567890123456789012345678901234";

// Reading from the table: an entry counts only if it is exactly 64 hex characters; it is folded to
// lowercase and merged into a set. Colon and padded forms are dropped, not repaired. An object
// member contributes its member names. A string, number or null member gives nothing, and so do
// nested elements. The last duplicate key wins. An exponent number does not count. Any parse
// failure, including bytes after the object or invalid UTF-8, empties the whole result.
TEST(TrustFileReader, LenientRules) {
  struct Case {
    const char* what;
    std::string text;
    std::set<std::string> expected;
  } cases[] = {
      {"plain", R"({"schema": 1, "trusted_fingerprints": [")" + A + R"(", ")" + B + R"("]})", {A, B}},
      {"uppercase folded", R"({"trusted_fingerprints": [")" + upper(A) + R"("]})", {A}},
      {"duplicates merge", R"({"trusted_fingerprints": [")" + A + R"(", ")" + upper(A) + R"(", ")" + A + R"("]})", {A}},
      {"colon form", R"({"trusted_fingerprints": [")" + readable_fingerprint(A) + R"("]})", {}},
      {"blanks around", R"({"trusted_fingerprints": [" )" + A + R"( ", ")" + B + R"("]})", {B}},
      {"too short, too long, not hex",
       R"({"trusted_fingerprints": [")" + A.substr(1) + R"(", ")" + A + R"(0", ")" + A.substr(1) + R"(g"]})",
       {}},
      {"schema 2 and extra members",
       R"({"schema": 2, "x": [")" + B + R"("], "trusted_fingerprints": [")" + A + R"("]})",
       {A}},
      {"missing member", R"({"schema": 1})", {}},
      {"empty array", R"({"schema": 1, "trusted_fingerprints": []})", {}},
      {"object member names", R"({"trusted_fingerprints": {")" + A + R"(": 1, "nope": ")" + B + R"("}})", {A}},
      {"string member", R"({"trusted_fingerprints": ")" + A + R"("})", {}},
      {"number member", R"({"trusted_fingerprints": 5})", {}},
      {"null member", R"({"trusted_fingerprints": null})", {}},
      {"64-digit integer element", R"({"trusted_fingerprints": [)" + DIGITS64 + R"(]})", {DIGITS64}},
      {"number with exponent", R"({"trusted_fingerprints": [)" + DIGITS64.substr(0, 60) + R"(e10]})", {}},
      {"other elements", R"({"trusted_fingerprints": [null, true, 7, [")" + A + R"("], {")" + B + R"(": 1}]})", {}},
      {"last duplicate key wins",
       R"({"trusted_fingerprints": [")" + A + R"("], "trusted_fingerprints": [")" + B + R"("]})",
       {B}},
      {"top level array", R"([")" + A + R"("])", {}},
      {"not JSON", "trusted_fingerprints = " + A, {}},
      {"truncated JSON", R"({"trusted_fingerprints": [")" + A + R"(")", {}},
      {"empty file", "", {}},
      {"not UTF-8", "{\"trusted_fingerprints\": [\"" + A + "\", \"\xff\xfe\"]}", {}},
      {"escaped characters", R"({"trusted_fingerprints": ["\u0030)" + A.substr(1) + R"("]})", {A}},
      {"NUL after the object", R"({"trusted_fingerprints": [")" + A + R"("]})" + std::string(1, '\0') + "garbage", {}},
      {"NUL at the end", R"({"trusted_fingerprints": [")" + A + R"("]})" + std::string(1, '\0'), {}},
      {"NUL inside a string", R"({"trusted_fingerprints": [")" + A + R"(", "x)" + std::string(1, '\0') + R"("]})", {}},
  };
  // Streaming c.what after the check names the failing case.
  for (const auto& c : cases) EXPECT_EQ(parse_trusted_fingerprints(c.text), c.expected) << c.what;
}

// A missing path and a folder both read as an empty set instead of throwing. A well-formed file
// next to them is read normally.
TEST(TrustFileReader, MissingOrUnreadableFileIsEmpty) {
  TempDir dir;
  EXPECT_TRUE(read_trusted_fingerprints(dir.path() / "absent.json").empty());
  EXPECT_TRUE(read_trusted_fingerprints(dir.path()).empty());  // a folder
  spit(dir.path() / "t.json", R"({"trusted_fingerprints": [")" + A + R"("]})");
  EXPECT_EQ(read_trusted_fingerprints(dir.path() / "t.json"), std::set<std::string>{A});
}

// The NUL and the bytes after it make the whole file invalid, so the result is empty. This shows
// the reader takes every byte of the file and does not stop at the first NUL.
TEST(TrustFileReader, ReadsTheWholeFile) {
  TempDir dir;
  const auto file = dir.path() / "t.json";
  spit(file, R"({"trusted_fingerprints": [")" + A + R"("]})" + std::string(1, '\0') + "garbage");
  EXPECT_TRUE(read_trusted_fingerprints(file).empty());
}

// ---------------------------------------------------------------- trust file writing

TEST(TrustFileWriter, ExactLayout) {
  // Fixed layout: two-space indent, schema 1 first, and an empty array kept on one line. Entries
  // come out in ascending order, so {B, A} is written A then B. There is no trailing line break.
  // The optional second argument replaces every "\n".
  EXPECT_EQ(format_trust_file({}), "{\n  \"schema\": 1,\n  \"trusted_fingerprints\": []\n}");
  EXPECT_EQ(format_trust_file({A}), "{\n  \"schema\": 1,\n  \"trusted_fingerprints\": [\n    \"" + A + "\"\n  ]\n}");
  EXPECT_EQ(format_trust_file({B, A}),
            "{\n  \"schema\": 1,\n  \"trusted_fingerprints\": [\n    \"" + A + "\",\n    \"" + B + "\"\n  ]\n}");
  EXPECT_EQ(format_trust_file({A}, "\r\n"),
            "{\r\n  \"schema\": 1,\r\n  \"trusted_fingerprints\": [\r\n    \"" + A + "\"\r\n  ]\r\n}");
}

// Missing folders along the path are created. The temporary file sits next to the target as
// trusted_tls_fingerprints.tmp. A 1000-byte leftover there is fully replaced, not appended to, and
// it is gone after the save.
TEST(TrustFileWriter, CreatesFoldersAndReplacesThroughTheTemporaryFile) {
  TempDir dir;
  const auto file = dir.path() / "Dorvanel" / "Velquora" / "trusted_tls_fingerprints.json";
  write_trusted_fingerprints(file, {});
  EXPECT_EQ(slurp(file), format_trust_file({}));

  // A stale temporary file from an interrupted save is overwritten.
  const auto tmp = file.parent_path() / "trusted_tls_fingerprints.tmp";
  spit(tmp, std::string(1000, 'x'));
  write_trusted_fingerprints(file, {B, A});
  EXPECT_EQ(slurp(file), format_trust_file({A, B}));
  EXPECT_FALSE(std::filesystem::exists(tmp));
  EXPECT_EQ(read_trusted_fingerprints(file), (std::set<std::string>{A, B}));
}

// This runs both with a link to an existing file and with a dangling link. symlink_status inspects
// the links themselves, not their targets. The target must stay untouched, and must not be created
// when the link dangles. The final path must be a regular file, and nothing may remain at the
// temporary path.
TEST(TrustFileWriter, LinkAtTheTemporaryPathIsNeverFollowed) {
  // A link planted where the temporary file goes: to a file of the user's,
  // or dangling, to a place where nothing should appear.
  for (const bool dangling : {false, true}) {
    TempDir dir;
    const auto file = dir.path() / "trusted_tls_fingerprints.json";
    const auto tmp = dir.path() / "trusted_tls_fingerprints.tmp";
    const auto victim = dir.path() / "victim.txt";
    if (!dangling) spit(victim, "precious");
    // create_symlink(target, link) makes tmp point at victim.
    std::filesystem::create_symlink(victim, tmp);

    write_trusted_fingerprints(file, {A});
    if (dangling) {
      EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(victim)));
    } else {
      EXPECT_EQ(slurp(victim), "precious");
    }
    EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(file))) << dangling;
    EXPECT_EQ(slurp(file), format_trust_file({A})) << dangling;
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(tmp))) << dangling;
  }
}

// Reading drops "x" and folds upper(B) to B. Writing that set back rewrites the file in the
// canonical layout, which drops schema 2 and the "note" member.
TEST(TrustFileWriter, RoundTripKeepsOnlyValidEntries) {
  TempDir dir;
  const auto file = dir.path() / "t.json";
  spit(file, R"({"schema": 2, "note": "hi", "trusted_fingerprints": [")" + upper(B) + R"(", "x", ")" + A + R"("]})");
  write_trusted_fingerprints(file, read_trusted_fingerprints(file));
  EXPECT_EQ(slurp(file), format_trust_file({A, B}));
}

TEST(TrustFileWriter, KeepsAnUnusableFileBeforeReplacingIt) {
  struct Case {
    const char* what;
    std::string text;
    bool kept;
  } cases[] = {
      {"not JSON", "trusted_fingerprints = " + A, true},
      {"truncated JSON", R"({"trusted_fingerprints": [")" + A + R"(")", true},
      {"NUL and more", R"({"trusted_fingerprints": [")" + A + R"("]})" + std::string(1, '\0') + "x", true},
      {"not UTF-8", "{\"trusted_fingerprints\": [\"" + A + "\", \"\xff\"]}", true},
      {"top level array", R"([")" + A + R"("])", true},
      {"member cannot be iterated", R"({"trusted_fingerprints": null})", true},
      {"empty file", "", true},
      {"usable", R"({"trusted_fingerprints": [")" + A + R"("]})", false},
      {"usable without entries", R"({"schema": 1})", false},
      {"a string member iterates to nothing", R"({"trusted_fingerprints": "abc"})", false},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const auto file = dir.path() / "trusted_tls_fingerprints.json";
    const auto kept = dir.path() / "trusted_tls_fingerprints.json.bad";
    spit(file, c.text);
    write_trusted_fingerprints(file, {B});
    EXPECT_EQ(slurp(file), format_trust_file({B})) << c.what;
    EXPECT_EQ(std::filesystem::exists(kept), c.kept) << c.what;
    if (c.kept) {
      EXPECT_EQ(slurp(kept), c.text) << c.what;
    }
    // The file is usable now: the next save keeps nothing more.
    write_trusted_fingerprints(file, {A, B});
    // After the second save the folder holds only the trust file and, where a copy was kept, the
    // .bad file. So no second copy is made and no temporary file is left behind.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), c.kept ? 2 : 1) << c.what;
  }
}

// Each damaged file is moved to the first free name: .bad, then .bad.2, and so on. Any existing
// entry takes a name, a dangling link included. So the third copy lands at .bad.4, and nothing is
// created at the link's target.
TEST(TrustFileWriter, NeverOverwritesAnEarlierKeptCopy) {
  TempDir dir;
  const auto file = dir.path() / "trusted_tls_fingerprints.json";
  const auto first = dir.path() / "trusted_tls_fingerprints.json.bad";
  const auto second = dir.path() / "trusted_tls_fingerprints.json.bad.2";
  spit(file, "first damage");
  write_trusted_fingerprints(file, {A});
  spit(file, "second damage");
  write_trusted_fingerprints(file, {A});
  EXPECT_EQ(slurp(first), "first damage");
  EXPECT_EQ(slurp(second), "second damage");
  EXPECT_EQ(slurp(file), format_trust_file({A}));
  // Even a dangling link holds its name.
  std::filesystem::create_symlink(dir.path() / "nowhere", dir.path() / "trusted_tls_fingerprints.json.bad.3");
  spit(file, "third damage");
  write_trusted_fingerprints(file, {A});
  EXPECT_EQ(slurp(dir.path() / "trusted_tls_fingerprints.json.bad.4"), "third damage");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "nowhere"));
}

// A file with mode 0 reads as empty and is kept as .bad with its contents intact. The kept copy
// still has mode 0, hence the chmod before reading it back. The ASSERT first confirms that mode 0
// really blocks reading here.
TEST(TrustFileWriter, KeepsAFileItCannotRead) {
  FilePermissionsEnforced enforced;
  TempDir dir;
  const auto file = dir.path() / "trusted_tls_fingerprints.json";
  spit(file, R"({"trusted_fingerprints": [")" + A + R"("]})");
  ::chmod(file.c_str(), 0);
  ASSERT_FALSE(std::ifstream(file).is_open()) << "file permissions do not hold here";
  EXPECT_TRUE(read_trusted_fingerprints(file).empty());
  write_trusted_fingerprints(file, {B});
  const auto kept = dir.path() / "trusted_tls_fingerprints.json.bad";
  ::chmod(kept.c_str(), 0600);
  EXPECT_EQ(slurp(kept), R"({"trusted_fingerprints": [")" + A + R"("]})");
  EXPECT_EQ(slurp(file), format_trust_file({B}));
}

// When a regular file blocks folder creation, the error text must name that path component. When a
// directory sits at the final path, the replace fails and surfaces as std::runtime_error.
TEST(TrustFileWriter, FailuresThrowAReadableError) {
  TempDir dir;
  // A file where the folder should be: no folder can be created.
  spit(dir.path() / "Dorvanel", "in the way");
  try {
    write_trusted_fingerprints(dir.path() / "Dorvanel" / "Velquora" / "t.json", {A});
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("Dorvanel"), std::string::npos) << e.what();
  }
  // A folder where the file should be: the rename cannot replace it.
  std::filesystem::create_directories(dir.path() / "busy" / "t.json");
  EXPECT_THROW(write_trusted_fingerprints(dir.path() / "busy" / "t.json", {A}), std::runtime_error);
}

// The 0555 folder allows no new entries, so the temporary file cannot be created and the save
// throws.
TEST(TrustFileWriter, ReadOnlyFolderThrows) {
  FilePermissionsEnforced enforced;
  TempDir dir;
  const auto folder = dir.path() / "ro";
  std::filesystem::create_directories(folder);
  ::chmod(folder.c_str(), 0555);
  EXPECT_THROW(write_trusted_fingerprints(folder / "t.json", {A}), std::runtime_error);
}

// With APPDATA set, the path is built under it. The first ScopedEnv lives only in the inner block.
// An empty APPDATA then falls back to HOME, with the same folders and file name below it.
TEST(TrustFilePath, AppDataOrHome) {
  {
    velquora::testing::ScopedEnv appdata("APPDATA", "/data/user");
    EXPECT_EQ(default_trust_file_path(),
              std::filesystem::path("/data/user/Dorvanel/Velquora/trusted_tls_fingerprints.json"));
  }
  velquora::testing::ScopedEnv appdata("APPDATA", "");
  velquora::testing::ScopedEnv home("HOME", "/home/someone");
  EXPECT_EQ(default_trust_file_path(),
            std::filesystem::path("/home/someone/Dorvanel/Velquora/trusted_tls_fingerprints.json"));
}

}  // namespace
}  // namespace velquora::link
