// The file monitor and the downloads on the real viewer under Tk, against
// the simulated phone over real TLS: a running stream, a granted Control
// Token and a download folder of the test's own.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "file_endpoints.h"
#include "link/tls_identity.h"
#include "phone_viewer_fixture.h"
#include "private_mounts.h"
#include "stream/stream_reader.h"
#include "stream_endpoint.h"
#include "test_frames.h"
#include "time_scale.h"
#include "transfer/download_names.h"
#include "transfer/retake_pause.h"
#include "transfer/transfer_rules.h"

namespace velquora {
namespace {

namespace fs = std::filesystem;
namespace tf = test_frames;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::ScopedEnv;
using testing::TempDir;

const std::string kPin = "123456";
// Tokens with the characters that query encodings treat differently.
const std::string kControlToken = "ct/+=A b";
const std::string kDash = " \xE2\x80\x94 ";
const std::string kCancelNotice = "File transfer cancelled on Android.";
const std::string kRevoked = "Remote Control: Access was revoked on the phone. Request access again.";

std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen());
  return s;
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string hash(const std::string& bytes) {
  return link::to_hex(link::sha256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()));
}

std::vector<std::string> folder_names(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

bool starts_with(const std::string& s, const std::string& prefix) {
  return s.rfind(prefix, 0) == 0;
}

class FileTransfer : public testing::PhoneViewerTest {
 protected:
  void SetUp() override {
    worker_end_limit = 15s;
    PhoneViewerTest::SetUp();
    if (HasFatalFailure()) return;
    folder = std::make_unique<TempDir>();
    viewer->download_dir = folder->path() / "VelquoraDownload";
    viewer->file_poll_interval_sec = 0.2;
  }

  // Offers the script and starts a trusted stream with the Control Token
  // granted: the monitor's first check follows at once.
  void start_with(sim::FileTransferScript script, bool grant = true) {
    files = sim::install_file_endpoints(*phone, book, std::move(script));
    static const sim::Frames frames = sim::share_frames(tf::make_jpeg_frames({120, 200}, 4));
    sim::install_stream_endpoint(*phone, {.pin = kPin, .frames = frames, .fps = 5});
    if (grant) grant_control();
    ASSERT_TRUE(start_trusted(kPin));
  }

  void grant_control() {
    book->issue(kControlToken);
    viewer->set_control_token(kControlToken);
  }

  fs::path dir() const { return viewer->download_dir; }

  std::vector<std::string> shown_starting(const std::string& prefix, std::size_t from = 0) const {
    std::vector<std::string> out;
    for (std::size_t i = from; i < history->size(); ++i)
      if (starts_with((*history)[i], prefix)) out.push_back((*history)[i]);
    return out;
  }
  std::string downloaded_message(int count) const {
    return "Downloaded " + std::to_string(count) + " file(s) to " + dir().string();
  }
  bool wait_until_idle(int ms = 10000) {
    return wait_for([&] { return !viewer->file_transfer_busy; }, ms);
  }

  std::shared_ptr<sim::FileEndpoints> files;
  std::unique_ptr<TempDir> folder;
};

sim::OfferedFile file(std::string id, std::string name, std::string content, sim::FileFault fault = {}) {
  sim::OfferedFile f;
  f.id = std::move(id);
  f.name = std::move(name);
  f.content = std::move(content);
  f.fault = fault;
  return f;
}

// ------------------------------------------------------------ a whole transfer

TEST_F(FileTransfer, ThreeFilesArriveAndTheTransferIsRemembered) {
  const std::string report = random_bytes(300 * 1024, 1), notes = "meeting at ten\n", third = random_bytes(70000, 3);
  sim::FileTransferScript script;
  script.transfer_id = 42;
  script.transfer_token = "tt/+=9";
  script.files = {file("r1", "report.pdf", report), file("n2", "notes.txt", notes)};
  sim::OfferedFile unnamed;
  unnamed.id = 3;  // an integer id
  unnamed.content = third;
  unnamed.announce_size = false;
  script.files.push_back(unnamed);
  start_with(script);

  ASSERT_TRUE(wait_for_status(downloaded_message(3), 15000)) << status();
  EXPECT_EQ(folder_names(dir()), (std::vector<std::string>{"VelquoraFile_3", "notes.txt", "report.pdf"}));
  EXPECT_EQ(hash(read_file(dir() / "report.pdf")), hash(report));
  EXPECT_EQ(hash(read_file(dir() / "notes.txt")), hash(notes));
  EXPECT_EQ(hash(read_file(dir() / "VelquoraFile_3")), hash(third));

  // Each file once, in order, with every value strictly encoded.
  const auto attempts = files->attempts();
  ASSERT_EQ(attempts.size(), 3u);
  EXPECT_EQ(attempts[0].file_id, "r1");
  EXPECT_EQ(attempts[2].file_id, "3");
  EXPECT_EQ(attempts[0].raw_query, "control_token=ct%2F%2B%3DA%20b&transfer=42&token=tt%2F%2B%3D9&id=r1");
  const auto completions = files->completions();
  ASSERT_EQ(completions.size(), 1u);
  EXPECT_EQ(completions[0].raw_query, "control_token=ct%2F%2B%3DA%20b&transfer=42&token=tt%2F%2B%3D9");
  EXPECT_EQ(completions[0].token, "tt/+=9");
  {
    std::lock_guard lock(viewer->file_transfer_cancel_mutex);
    EXPECT_EQ(viewer->last_completed_transfer_id, "42");
  }
  EXPECT_TRUE(wait_until_idle());
  {
    std::lock_guard lock(viewer->file_transfer_cancel_mutex);
    EXPECT_FALSE(viewer->file_transfer_cancel);
  }

  // Offered again, as the integer 42 and as the text "42": skipped.
  for (const nlohmann::json& id : {nlohmann::json(42), nlohmann::json("42")}) {
    SCOPED_TRACE(id.dump());
    script.transfer_id = id;
    script.offer_after_completion = true;
    files->set_script(script);
    const int offers = files->offers();
    ASSERT_TRUE(wait_for([&] { return files->offers() >= offers + 3; }, 5000));
    EXPECT_EQ(files->attempts().size(), 3u);
  }
  EXPECT_EQ(folder_names(dir()).size(), 3u);
}

TEST_F(FileTransfer, AFileIdWithASlashReachesThePhoneWhole) {
  sim::FileTransferScript script;
  script.transfer_id = 7;
  script.transfer_token = "tt";
  script.files = {file("a/b c", "slashed.txt", "one file\n")};
  start_with(script);

  ASSERT_TRUE(wait_for_status(downloaded_message(1), 15000)) << status();
  const auto attempts = files->attempts();
  ASSERT_EQ(attempts.size(), 1u);
  EXPECT_EQ(attempts[0].file_id, "a/b c");
  const std::string query = attempts[0].raw_query;
  EXPECT_EQ(query.substr(query.rfind("&id=")), "&id=a%2Fb%20c");
  EXPECT_EQ(read_file(dir() / "slashed.txt"), "one file\n");
}

TEST_F(FileTransfer, UnconfirmedCompletionIsNotRememberedAndIsTakenAgain) {
  sim::FileTransferScript script;
  script.files = {file("1", "report.pdf", "first copy")};
  script.completion_body = "busy";
  start_with(script);
  ASSERT_TRUE(
      wait_for([&] { return ever_shown("Files downloaded, but Android transfer cleanup was not confirmed."); }, 10000));
  {
    std::lock_guard lock(viewer->file_transfer_cancel_mutex);
    EXPECT_FALSE(viewer->last_completed_transfer_id);
  }
  // Offered again, the transfer asks for its completion again; the file it
  // saved is not saved a second time.
  ASSERT_TRUE(wait_for([&] { return files->completions().size() >= 3; }, 10000));
  // Not on every check, though: the pause after each such end doubles.
  const auto completions = files->completions();
  EXPECT_GE(completions[1].at - completions[0].at, 1500ms);
  EXPECT_GE(completions[2].at - completions[1].at, 3000ms);
  EXPECT_EQ(files->attempts().size(), 1u);
  EXPECT_EQ(folder_names(dir()), std::vector<std::string>{"report.pdf"});
  EXPECT_EQ(read_file(dir() / "report.pdf"), "first copy");
  EXPECT_FALSE(ever_shown(downloaded_message(1)));

  // A completion reply with another status: also unconfirmed.
  script.completion_status = 500;
  script.completion_body = "OK FILE TRANSFER COMPLETE";
  script.transfer_id = 43;
  const std::size_t from = history->size();
  files->set_script(script);
  ASSERT_TRUE(wait_for(
      [&] { return ever_shown("Files downloaded, but Android transfer cleanup was not confirmed.", from); }, 10000));
}

// A transfer that fails at a later file is offered again and again; the
// files before the failure are saved once, whatever the failure.
TEST_F(FileTransfer, TransferOfferedAgainAfterAFailureSavesNoFileTwice) {
  struct Case {
    std::string label;
    std::function<sim::OfferedFile(const std::string& id)> failing;
    std::string shown;  // the failure's message begins so
  };
  const std::vector<Case> cases = {
      {"size mismatch",
       [](const std::string& id) {
         auto f = file(id, "b.txt", "bbb");
         f.size_bytes = 4;
         return f;
       },
       "File Transfer failed: b.txt"},
      {"refused twice", [](const std::string& id) { return file(id, "b.txt", "b", {.refuse_status = 500}); },
       "File Transfer failed: b.txt"},
      {"no file id",
       [](const std::string&) {
         auto f = file("", "b.txt", "b");
         f.id.reset();
         return f;
       },
       "File Transfer: file #2 has no file ID."},
      {"body cut short", [](const std::string& id) { return file(id, "b.txt", "bbbbbbbb", {.cut_after_bytes = 4}); },
       "File Transfer failed: b.txt"},
      {"not an object",
       [](const std::string& id) {
         auto f = file(id, "b.txt", "b");
         f.manifest_entry = nlohmann::json::array({1});
         return f;
       },
       ""},
  };
  sim::FileTransferScript script;
  start_with(script);
  int transfer = 500;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string n = std::to_string(++transfer);
    const std::string first = "a" + n, name = "a" + n + ".txt";
    script.transfer_id = transfer;
    script.files = {file(first, name, "saved once"), c.failing("b" + n)};
    const std::size_t from = history->size();
    const int offers = files->offers();
    files->set_script(script);
    ASSERT_TRUE(wait_for([&] { return files->offers() >= offers + 3; }, 20000));
    ASSERT_TRUE(wait_until_idle(20000));
    EXPECT_EQ(files->attempts(first).size(), 1u);
    EXPECT_TRUE(fs::exists(dir() / name));
    EXPECT_FALSE(fs::exists(dir() / ("a" + n + " (1).txt")));
    EXPECT_EQ(read_file(dir() / name), "saved once");
    if (!c.shown.empty()) {
      EXPECT_FALSE(shown_starting(c.shown, from).empty());
    }
    EXPECT_TRUE(files->completions().empty());
  }
}

// A file saved in an earlier pass counts among the downloaded ones when a
// later pass completes the transfer.
TEST_F(FileTransfer, FileSavedInAnEarlierPassCountsWhenTheTransferCompletes) {
  sim::FileTransferScript script;
  // The second file is refused in the first pass only.
  script.files = {file("a", "a.txt", "first"), file("b", "b.txt", "second", {.fail_first = 2})};
  start_with(script);
  ASSERT_TRUE(wait_for_status(downloaded_message(2), 20000)) << status();
  EXPECT_TRUE(ever_shown("File Transfer failed: b.txt" + kDash + "HTTP 500: Internal phone error"));
  EXPECT_EQ(files->attempts("a").size(), 1u);
  EXPECT_EQ(files->attempts("b").size(), 3u);
  EXPECT_EQ(files->completions().size(), 1u);
  EXPECT_EQ(folder_names(dir()), (std::vector<std::string>{"a.txt", "b.txt"}));
  EXPECT_EQ(read_file(dir() / "a.txt"), "first");
  EXPECT_EQ(read_file(dir() / "b.txt"), "second");
}

TEST_F(FileTransfer, CompletionRequestThatFailsIsReported) {
  sim::FileTransferScript script;
  script.files = {file("1", "a.txt", "abc")};
  start_with(script);
  // The phone vanishes from the completion: the connection drops.
  phone->set_handler(sim::control_port, "/file/complete", [](const sim::Request&, sim::Connection& c) { c.close(); });
  ASSERT_TRUE(
      wait_for([&] { return !shown_starting("Files downloaded, but transfer cleanup failed: ").empty(); }, 10000));
  const std::string text = shown_starting("Files downloaded, but transfer cleanup failed: ").front();
  EXPECT_EQ(text.find("ct%2F"), std::string::npos) << text;
  EXPECT_EQ(text.find("tt%2F"), std::string::npos) << text;
  EXPECT_EQ(read_file(dir() / "a.txt"), "abc");
}

// A gzip-coded reply is saved, counted and tested as the file it codes.
TEST_F(FileTransfer, ContentCodingIsUndone) {
  std::string text;
  for (int i = 0; text.size() < 100000; ++i) text += "line " + std::to_string(i) + " of the phone's notes\n";
  struct Case {
    std::string label;
    bool announce_size;
  };
  const Case cases[] = {{"size announced", true}, {"no size", false}};
  sim::FileTransferScript script;
  start_with(script);
  int transfer = 400;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string name = "notes" + std::to_string(++transfer) + ".txt";
    auto coded = file("1", name, text, {.gzip = true});
    coded.announce_size = c.announce_size;
    script.transfer_id = transfer;
    script.files = {coded};
    script.max_offers = 1;
    const std::size_t from = history->size();
    files->set_script(script);
    ASSERT_TRUE(wait_for([&] { return ever_shown(downloaded_message(1), from); }, 15000)) << status();
    EXPECT_EQ(hash(read_file(dir() / name)), hash(text));
    EXPECT_FALSE(ever_shown("Retrying 1/1: " + name, from));
    EXPECT_TRUE(wait_until_idle());
  }
}

// ------------------------------------------------------------ retries and failures

TEST_F(FileTransfer, FirstAttemptRefusedIsRetriedAfterAPause) {
  sim::FileTransferScript script;
  script.files = {file("1", "report.pdf", random_bytes(100000, 7), {.fail_first = 1}), file("2", "b.txt", "b"),
                  file("3", "c.txt", "c")};
  start_with(script);
  ASSERT_TRUE(wait_for_status(downloaded_message(3), 15000)) << status();
  EXPECT_TRUE(ever_shown("Retrying 1/3: report.pdf"));
  const auto attempts = files->attempts("1");
  ASSERT_EQ(attempts.size(), 2u);
  EXPECT_EQ(attempts[0].status, 500);
  EXPECT_GE(attempts[1].at - attempts[0].at, 700ms);
  EXPECT_EQ(hash(read_file(dir() / "report.pdf")), hash(script.files[0].content));
}

// Each fault fails both attempts, ends the transfer with the failure text
// and leaves neither a part file nor a final file.
TEST_F(FileTransfer, FailuresAfterTwoAttemptsEndTheTransfer) {
  const std::string body = random_bytes(200000, 11);
  struct Case {
    std::string label;
    sim::OfferedFile offered;
    std::string error_start;
  };
  std::vector<Case> cases;
  cases.push_back({"500 twice", file("1", "report.pdf", body, {.fail_first = 2}), "HTTP 500: Internal phone error"});
  cases.push_back({"other 403", file("1", "report.pdf", body, {.refuse_status = 403, .refuse_body = "  Forbidden\n"}),
                   "HTTP 403: Forbidden"});
  cases.push_back({"body cut short", file("1", "report.pdf", body, {.cut_after_bytes = 150000}), "HTTPS request to"});
  auto lying = file("1", "report.pdf", body);
  lying.size_bytes = body.size() + 10;
  cases.push_back({"size lies", lying, "size mismatch: received 200000 bytes, expected 200010"});
  auto zero = file("1", "report.pdf", body);
  zero.size_bytes = 0;
  cases.push_back({"size zero", zero, "size mismatch: received 200000 bytes, expected 0"});
  // Sizes beyond the 64-bit range are tested too.
  const std::pair<const char*, const char*> huge_sizes[] = {{"1e30", "1000000000000000019884624838656"},
                                                            {"9223372036854775808", "9223372036854775808"}};
  for (const auto& [announced_size, figure] : huge_sizes) {
    auto announced = file("1", "report.pdf", body);
    announced.size_bytes = nlohmann::json::parse(announced_size);
    cases.push_back({std::string("size ") + announced_size, announced,
                     std::string("size mismatch: received 200000 bytes, expected ") + figure});
  }
  cases.push_back({"stall", file("1", "report.pdf", body, {.stall_after_bytes = 70000}), "Read timed out"});

  viewer->file_download_read_timeout_sec = 1.0;
  sim::FileTransferScript script;
  script.files = {file("0", "idle.txt", "")};
  script.files.clear();
  start_with(script);
  int transfer = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::size_t from = history->size();
    const std::size_t tried = files->attempts("1").size();
    script.transfer_id = ++transfer;
    script.files = {c.offered, file("2", "second.txt", "never")};
    script.max_offers = 1;
    files->set_script(script);
    ASSERT_TRUE(wait_for([&] { return !shown_starting("File Transfer failed: ", from).empty(); }, 15000));
    const std::string failure = shown_starting("File Transfer failed: ", from).front();
    EXPECT_TRUE(starts_with(failure, "File Transfer failed: report.pdf" + kDash + c.error_start)) << failure;
    EXPECT_EQ(failure.find(kControlToken), std::string::npos);
    EXPECT_EQ(failure.find("ct%2F"), std::string::npos) << failure;
    EXPECT_EQ(failure.find("tt%2F"), std::string::npos) << failure;
    EXPECT_TRUE(ever_shown("Retrying 1/2: report.pdf", from));
    EXPECT_EQ(files->attempts("1").size(), tried + 2);
    EXPECT_TRUE(files->attempts("2").empty());
    EXPECT_TRUE(wait_until_idle());
    EXPECT_EQ(folder_names(dir()), std::vector<std::string>{});
    // The first file's failure ends the transfer: no completion.
    EXPECT_TRUE(files->completions().empty());
  }
}

TEST_F(FileTransfer, CancelOnThePhoneIsNotRetriedAndConnectedReturns) {
  sim::FileTransferScript script;
  script.files = {file("1", "a.txt", "aaa"), file("2", "b.txt", "bbb", {.cancelled = true}), file("3", "c.txt", "c")};
  // Control only once the stream said "Connected": on a busy machine the
  // stream's own "Connected" could otherwise replace the notice first.
  start_with(script, /*grant=*/false);
  ASSERT_TRUE(wait_for_status("Connected", 10000));
  grant_control();
  ASSERT_TRUE(wait_for_status(kCancelNotice, 10000));
  ASSERT_TRUE(wait_for_status("Connected", 5000));
  // Timed where the main thread wrote the label, not where this test saw it:
  // both were posted at once, the second 2.5 s later, so only the main
  // thread's delay in taking each post moves the figure.
  const auto notice_at = shown_time(kCancelNotice);
  ASSERT_TRUE(notice_at);
  const auto connected_at = shown_time(
      "Connected",
      static_cast<std::size_t>(std::find(history->begin(), history->end(), kCancelNotice) - history->begin()));
  ASSERT_TRUE(connected_at);
  const auto after = *connected_at - *notice_at;
  EXPECT_GE(after, 2000ms);
  EXPECT_LE(after, 2500ms + 1000ms * testing::sanitizer_time_scale());
  EXPECT_EQ(files->attempts("2").size(), 1u) << "the cancel is not retried";
  EXPECT_TRUE(files->attempts("3").empty());
  EXPECT_TRUE(files->completions().empty());
  EXPECT_FALSE(ever_shown("Retrying 2/3: b.txt"));
  EXPECT_EQ(folder_names(dir()), std::vector<std::string>{"a.txt"});

  // A newer message stays on the label.
  script.transfer_id = 77;
  std::size_t from = history->size();
  files->set_script(script);
  ASSERT_TRUE(wait_for([&] { return ever_shown(kCancelNotice, from); }, 10000));
  viewer->set_status("Control: OK");
  pump(3000);
  EXPECT_EQ(status(), "Control: OK");

  // So does "Stopped" once the stream is gone.
  script.transfer_id = 78;
  from = history->size();
  files->set_script(script);
  ASSERT_TRUE(wait_for([&] { return ever_shown(kCancelNotice, from); }, 10000));
  viewer->stop();
  pump(3000);
  EXPECT_EQ(status(), "Stopped");
}

TEST_F(FileTransfer, EntryWithoutIdStopsTheTransferAndKeepsTheFilesBefore) {
  sim::FileTransferScript script;
  script.files = {file("1", "report.pdf", "kept")};
  sim::OfferedFile no_id;
  no_id.name = "second.txt";
  no_id.content = "x";
  script.files.push_back(no_id);
  script.files.push_back(file("3", "third.txt", "y"));
  start_with(script);
  ASSERT_TRUE(wait_for_status("File Transfer: file #2 has no file ID.", 10000));
  EXPECT_EQ(folder_names(dir()), std::vector<std::string>{"report.pdf"});
  EXPECT_TRUE(files->completions().empty());
  EXPECT_TRUE(files->attempts("3").empty());
}

TEST_F(FileTransfer, NameTakenInTheFolderGetsTheNextNumber) {
  fs::create_directories(dir());
  std::ofstream(dir() / "report.pdf") << "mine";
  sim::FileTransferScript script;
  script.files = {file("1", "report.pdf", "theirs")};
  start_with(script);
  ASSERT_TRUE(wait_for_status(downloaded_message(1), 10000));
  EXPECT_EQ(read_file(dir() / "report.pdf"), "mine");
  EXPECT_EQ(read_file(dir() / "report (1).pdf"), "theirs");
}

TEST_F(FileTransfer, HostileNamesStayInTheFolder) {
  sim::FileTransferScript script;
  script.files = {file("1", "../../escape.txt", "1"),
                  file("2", "/tmp/abs.txt", "2"),
                  file("3", "..\\..\\win.ini", "3"),
                  file("4", "CON", "4"),
                  file("5",
                       "a\x01"
                       "b\x1f.txt",
                       "5"),
                  file("6", "..", "6")};
  start_with(script);
  ASSERT_TRUE(wait_for_status(downloaded_message(6), 10000));
  EXPECT_EQ(folder_names(dir()),
            (std::vector<std::string>{"VelquoraDownload.bin", "_CON", "a_b_.txt", "abs.txt", "escape.txt", "win.ini"}));
  EXPECT_EQ(folder_names(folder->path()), std::vector<std::string>{"VelquoraDownload"});
}

// Names longer than the file system takes arrive shortened, and the files
// after them arrive too.
TEST_F(FileTransfer, LongNamesArriveShortenedAndTheTransferGoesOn) {
  const std::string ascii = std::string(296, 'n') + ".pdf";
  std::string cjk;
  for (int i = 0; i < 90; ++i) cjk += "\xE6\xBC\xA2";
  sim::FileTransferScript script;
  script.files = {file("1", ascii, "first"), file("2", cjk + ".txt", "second"), file("3", ascii, "third"),
                  file("4", "after.txt", "fourth")};
  script.max_offers = 1;
  start_with(script);
  ASSERT_TRUE(wait_for_status(downloaded_message(4), 15000)) << status();
  std::string cjk_82;
  for (int i = 0; i < 82; ++i) cjk_82 += "\xE6\xBC\xA2";
  EXPECT_EQ(read_file(dir() / (std::string(246, 'n') + ".pdf")), "first");
  EXPECT_EQ(read_file(dir() / (cjk_82 + ".txt")), "second");
  EXPECT_EQ(read_file(dir() / (std::string(242, 'n') + " (1).pdf")), "third");
  EXPECT_EQ(read_file(dir() / "after.txt"), "fourth");
  EXPECT_EQ(folder_names(dir()).size(), 4u);
  EXPECT_TRUE(shown_starting("File Transfer failed: ").empty());
  EXPECT_TRUE(shown_starting("Retrying ").empty());
  // Messages still name the file as the phone does.
  EXPECT_TRUE(ever_shown("Downloading 1/4: " + ascii + kDash + "100%"));
}

// A file system that refuses names what failed and why: no clean-up of a
// part file that is not there stands in for the real cause.
TEST_F(FileTransfer, FileSystemFailuresNameTheirCause) {
  ASSERT_EQ(testing::private_mounts_problem(), "");
  const std::string body = random_bytes(256 * 1024, 21);
  const std::string folder_text = dir().string();
  struct Case {
    std::string label;
    // Sets the file system up; what it returns lasts until the case ends.
    std::function<std::shared_ptr<void>()> arrange;
    std::string shown;
    std::size_t attempts;
  };
  const std::vector<Case> cases = {
      {"the folder is a file",
       [&]() -> std::shared_ptr<void> {
         std::ofstream(dir()) << "x";
         return std::shared_ptr<void>(nullptr, [&](void*) { fs::remove(dir()); });
       },
       "File Transfer: cannot create " + folder_text + ": Not a directory", 0},
      {"read-only folder",
       [&]() -> std::shared_ptr<void> {
         fs::create_directories(dir());
         auto mount = std::make_shared<testing::ScratchMount>(dir(), "size=1m");
         mount->make_read_only();
         return mount;
       },
       "File Transfer failed: a.bin" + kDash + "cannot create the part file in " + folder_text +
           ": Read-only file system",
       2},
      {"read-only parent, no folder yet",
       [&]() -> std::shared_ptr<void> {
         auto mount = std::make_shared<testing::ScratchMount>(folder->path(), "size=1m");
         mount->make_read_only();
         return mount;
       },
       "File Transfer: cannot create " + folder_text + ": Read-only file system", 0},
      {"full disk",
       [&]() -> std::shared_ptr<void> {
         fs::create_directories(dir());
         return std::make_shared<testing::ScratchMount>(dir(), "size=64k");
       },
       "File Transfer failed: a.bin" + kDash + "cannot write the part file in " + folder_text +
           ": No space left on device",
       2},
  };
  sim::FileTransferScript script;
  start_with(script);
  int transfer = 700;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::shared_ptr<void> arranged = c.arrange();
    const std::size_t from = history->size();
    const std::size_t tried = files->attempts("1").size();
    script.transfer_id = ++transfer;
    script.files = {file("1", "a.bin", body), file("2", "second.txt", "never")};
    script.max_offers = 1;
    files->set_script(script);
    ASSERT_TRUE(wait_for([&] { return !shown_starting("File Transfer", from).empty(); }, 15000)) << status();
    EXPECT_EQ(shown_starting("File Transfer", from).front(), c.shown);
    EXPECT_TRUE(wait_until_idle());
    EXPECT_EQ(shown_starting("File Transfer", from).size(), 1u);
    for (const std::string& shown : statuses_from(from)) EXPECT_EQ(shown.find("cannot remove"), std::string::npos);
    EXPECT_EQ(files->attempts("1").size(), tried + c.attempts);
    EXPECT_TRUE(files->attempts("2").empty());
    // Not even a part file is left behind.
    if (fs::is_directory(dir())) {
      EXPECT_EQ(folder_names(dir()), std::vector<std::string>{});
    }
  }
  EXPECT_TRUE(files->completions().empty());
}

TEST_F(FileTransfer, FileCreatedAtTheFinalPathMeanwhileIsLeftIntact) {
  const std::string body = random_bytes(40 * 1024, 5);
  // The other file appears while the viewer still waits for the body's end,
  // however loaded the machine.
  struct Seen {
    std::atomic<bool> done{false}, part{false}, final_before{true};
  };
  auto seen = std::make_shared<Seen>();
  sim::FileFault fault{.piece_bytes = 4096};
  fault.before_last_piece = [seen, final_path = dir() / "report.pdf", part = dir() / "report.pdf.part"] {
    if (seen->done.exchange(true)) return;
    for (int i = 0; i < 1000 && !fs::exists(part); ++i) std::this_thread::sleep_for(10ms);
    seen->part = fs::exists(part);
    seen->final_before = fs::exists(final_path);
    std::ofstream(final_path) << "someone else's";
  };
  sim::FileTransferScript script;
  script.files = {file("1", "report.pdf", body, fault)};
  start_with(script);
  ASSERT_TRUE(wait_for_status(downloaded_message(1), 15000)) << status();
  EXPECT_TRUE(seen->part);
  EXPECT_FALSE(seen->final_before) << "only the part file exists during the download";
  EXPECT_EQ(read_file(dir() / "report.pdf"), "someone else's");
  EXPECT_EQ(hash(read_file(dir() / "report (1).pdf")), hash(body));
  EXPECT_EQ(folder_names(dir()), (std::vector<std::string>{"report (1).pdf", "report.pdf"}));
}

// Another process swaps the part file for a link while the body arrives:
// the link never takes the final name, and the retry writes the file anew.
TEST_F(FileTransfer, PartFileSwappedMeanwhileNeverTakesTheFinalName) {
  const std::string body = random_bytes(40 * 1024, 6);
  const fs::path elsewhere = folder->path() / "elsewhere.txt";
  const fs::path moved_away = folder->path() / "moved away";
  std::ofstream(elsewhere) << "not the download";
  auto swapped = std::make_shared<std::atomic<bool>>(false);
  sim::FileFault fault;
  fault.before_last_piece = [swapped, elsewhere, moved_away, part = dir() / "report.pdf.part"] {
    if (swapped->exchange(true)) return;
    for (int i = 0; i < 1000 && !fs::exists(part); ++i) std::this_thread::sleep_for(10ms);
    fs::rename(part, moved_away);
    fs::create_symlink(elsewhere, part);
  };
  sim::FileTransferScript script;
  script.files = {file("1", "report.pdf", body, fault)};
  start_with(script);
  ASSERT_TRUE(wait_for_status(downloaded_message(1), 15000)) << status();
  EXPECT_TRUE(swapped->load());
  EXPECT_TRUE(ever_shown("Retrying 1/1: report.pdf"));
  EXPECT_EQ(files->attempts("1").size(), 2u);
  EXPECT_FALSE(fs::is_symlink(dir() / "report.pdf"));
  EXPECT_EQ(hash(read_file(dir() / "report.pdf")), hash(body));
  EXPECT_EQ(read_file(elsewhere), "not the download");
  EXPECT_EQ(folder_names(dir()), std::vector<std::string>{"report.pdf"});
}

// ------------------------------------------------------------ stop and revoke

TEST_F(FileTransfer, StopDuringADownloadLeavesNothingAndSendsNoCompletion) {
  struct Case {
    std::string label;
    sim::FileFault fault;
  };
  const Case cases[] = {
      {"slow body", {.piece_bytes = 2048, .piece_interval_sec = 0.05}},
      // A phone that falls silent: Stop ends the wait, not the 60 s time-out.
      {"silent phone", {.stall_after_bytes = 8192}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    sim::FileTransferScript script;
    script.files = {file("1", "big.bin", random_bytes(400 * 1024, 9), c.fault)};
    script.max_offers = 1;
    start_with(script);
    ASSERT_TRUE(wait_for([&] { return fs::exists(dir() / "big.bin.part"); }, 10000));
    pump(200);
    const std::size_t from = history->size();
    const auto stopped_at = Clock::now();
    viewer->stop();
    ASSERT_TRUE(wait_until_idle(5000));
    EXPECT_LT(Clock::now() - stopped_at, 3s);
    pump(300);
    EXPECT_EQ(folder_names(dir()), std::vector<std::string>{});
    EXPECT_TRUE(files->completions().empty());
    EXPECT_EQ(files->attempts("1").size(), 1u);
    EXPECT_TRUE(shown_starting("File Transfer", from).empty());
    EXPECT_TRUE(shown_starting("Retrying", from).empty());
    EXPECT_EQ(status(), "Stopped");
  }
}

TEST_F(FileTransfer, RevokeDuringATransferCancelsIt) {
  struct Case {
    std::string label;
    sim::FileFault fault;
  };
  const Case cases[] = {
      {"slow body", {.piece_bytes = 2048, .piece_interval_sec = 0.05}},
      // A phone that falls silent: the revoke ends the wait, not the 60 s
      // time-out.
      {"silent phone", {.stall_after_bytes = 8192}},
  };
  int transfer = 300;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    sim::FileTransferScript script;
    script.transfer_id = ++transfer;
    // Ids of this case's own: the phone keeps every attempt.
    const std::string first = "big" + std::to_string(transfer), second = "b" + std::to_string(transfer);
    script.files = {file(first, "big.bin", random_bytes(200 * 1024, 4), c.fault), file(second, "b.txt", "b")};
    if (!files) {
      start_with(script);
    } else {
      files->set_script(script);
      grant_control();
    }
    ASSERT_TRUE(wait_for([&] { return fs::exists(dir() / "big.bin.part"); }, 10000));
    const std::size_t from = history->size();
    const std::size_t completions = files->completions().size();
    viewer->post([this] { viewer->handle_control_revoked(kControlToken); });
    ASSERT_TRUE(wait_until_idle(20000));
    pump(300);
    EXPECT_TRUE(ever_shown(kRevoked, from));
    EXPECT_TRUE(viewer->get_control_token().empty());
    EXPECT_EQ(folder_names(dir()), std::vector<std::string>{});
    EXPECT_EQ(files->completions().size(), completions);
    EXPECT_TRUE(files->attempts(second).empty());
    EXPECT_EQ(files->attempts(first).size(), 1u);
    EXPECT_TRUE(shown_starting("File Transfer failed", from).empty());
    EXPECT_TRUE(shown_starting("Retrying", from).empty());
    EXPECT_TRUE(viewer->running) << "the stream goes on";
  }
}

// ------------------------------------------------------------ progress

TEST_F(FileTransfer, ProgressOnePerChunkNeverAbove100) {
  struct Case {
    std::string label;
    sim::OfferedFile offered;
    bool percent;  // percentages, else byte counts
    bool fails;    // the size test fails
  };
  // Far apart, so that the label shows each chunk's report (a main thread
  // that lags shows only the latest).
  const sim::FileFault slow{.piece_bytes = 1000, .piece_interval_sec = 0.1};
  const std::string body = random_bytes(10000, 2);
  std::vector<Case> cases;
  cases.push_back({"sizeBytes", file("1", "a.bin", body, slow), true, false});
  auto by_length = file("1", "a.bin", body, slow);
  by_length.announce_size = false;  // the Content-Length gives the size
  cases.push_back({"Content-Length", by_length, true, false});
  auto neither = file("1", "a.bin", body, slow);
  neither.announce_size = false;
  neither.fault.chunked = true;
  cases.push_back({"no size", neither, false, false});
  auto text_size = file("1", "a.bin", body, slow);
  text_size.size_bytes = "ten thousand";  // not a number: bytes, no size test, Content-Length unused
  cases.push_back({"size not a number", text_size, false, false});
  auto small = file("1", "a.bin", body, slow);
  small.size_bytes = 4000;  // more arrives than announced
  cases.push_back({"more than announced", small, true, true});

  sim::FileTransferScript script;
  start_with(script);
  ASSERT_TRUE(wait_for_status("Connected"));
  int transfer = 200;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::size_t from = history->size();
    script.transfer_id = ++transfer;
    script.files = {c.offered};
    files->set_script(script);
    const std::string done = c.fails ? "File Transfer failed: a.bin" : downloaded_message(1);
    ASSERT_TRUE(wait_for(
        [&] {
          return std::any_of(history->begin() + static_cast<std::ptrdiff_t>(from), history->end(),
                             [&](const std::string& s) { return starts_with(s, done); });
        },
        15000));
    const std::string lead = "Downloading 1/1: a.bin" + kDash;
    std::vector<std::string> progress = shown_starting(lead, from);
    // Only the first attempt's progress: the retry starts again from 0.
    if (c.fails) {
      const auto retry =
          std::find(history->begin() + static_cast<std::ptrdiff_t>(from), history->end(), "Retrying 1/1: a.bin");
      ASSERT_NE(retry, history->end());
      progress = shown_starting(lead, from);
      progress.resize(
          static_cast<std::size_t>(std::count_if(history->begin() + static_cast<std::ptrdiff_t>(from), retry,
                                                 [&](const std::string& s) { return starts_with(s, lead); })));
    }
    // One report per chunk; a main thread that lags behind them shows only
    // the latest, so a busy machine shows fewer, never more.
    ASSERT_GE(progress.size(), 2u);
    EXPECT_LE(progress.size(), 10u);
    double last = -1;
    for (const std::string& p : progress) {
      const std::string value = p.substr(lead.size());
      if (c.percent) {
        ASSERT_EQ(value.back(), '%') << p;
        const int pct = std::stoi(value);
        EXPECT_LE(pct, 100);
        // Rising with every chunk until the cap.
        if (pct < 100)
          EXPECT_GT(pct, last);
        else
          EXPECT_GE(pct, last);
        last = pct;
      } else {
        // The byte counts written so far, readable: multiples of the pieces.
        bool matches = false;
        for (int pieces = 1; pieces <= 10; ++pieces)
          matches = matches || value == transfer::format_bytes(pieces * 1000.0);
        EXPECT_TRUE(matches) << p;
      }
    }
    EXPECT_EQ(progress.back(), lead + (c.percent ? "100%" : transfer::format_bytes(10000.0)));
    EXPECT_TRUE(wait_until_idle());
  }
}

// A main thread slower than the chunks is not buried under stale progress:
// at most one progress text waits for it.
TEST_F(FileTransfer, ProgressNeverPilesUpInTheMainThreadsQueue) {
  sim::FileTransferScript script;
  sim::OfferedFile big;
  big.id = "1";
  big.name = "big.bin";
  big.pattern_bytes = 48u << 20;
  big.fault = {.piece_bytes = 64 * 1024, .piece_interval_sec = 0.002};
  script.files = {big};
  start_with(script);
  const fs::path part = dir() / "big.bin.part";
  ASSERT_TRUE(wait_for([&] { return fs::exists(part); }, 10000));
  std::error_code ec;
  const auto before = fs::file_size(part, ec);
  // The main thread stays away while the download goes on.
  std::this_thread::sleep_for(1000ms);
  const auto after = fs::file_size(part, ec);
  const std::size_t waiting = app->shared_queue()->pending();
  ASSERT_FALSE(ec);
  EXPECT_GT(after - before, 20u * 64 * 1024) << "many chunks arrived meanwhile";
  // The stream may hold, per frame in flight, its swap and one hand-over of
  // early rows, besides its "Connected" status.
  const std::size_t stream_posts = 2 * velquora::stream::kMaxFramesInFlight + 1;
  EXPECT_LE(waiting, 1 + stream_posts) << "one progress text, and the stream's own posts";
  ASSERT_TRUE(wait_for_status(downloaded_message(1), 20000));
  EXPECT_EQ(fs::file_size(dir() / "big.bin"), 48u << 20);
}

// ------------------------------------------------------------ the monitor

TEST_F(FileTransfer, WithoutATokenNothingIsAsked) {
  sim::FileTransferScript script;
  script.files = {file("1", "a.txt", "a")};
  start_with(script, /*grant=*/false);
  pump(1200);
  EXPECT_EQ(files->manifest_requests(), 0);
  EXPECT_TRUE(shown_starting("File Transfer", 0).empty());
  // Granted later: the next pass takes the transfer.
  grant_control();
  EXPECT_TRUE(wait_for_status(downloaded_message(1), 10000));
}

TEST_F(FileTransfer, ManifestRefusedWithAccessRevokedReportsTheRevokeOnce) {
  sim::FileTransferScript script;
  start_with(script);
  ASSERT_TRUE(wait_for([&] { return files->manifest_requests() >= 1; }, 5000));
  book->revoke();
  ASSERT_TRUE(wait_for_status(kRevoked, 5000));
  EXPECT_TRUE(viewer->get_control_token().empty());
  const int asked = files->manifest_requests();
  pump(1000);
  EXPECT_EQ(files->manifest_requests(), asked) << "no token, no more checks";
  EXPECT_EQ(std::count(history->begin(), history->end(), kRevoked), 1);
}

TEST_F(FileTransfer, ManifestRepliesThatOfferNothingStaySilent) {
  sim::FileTransferScript script;
  script.files = {file("1", "a.txt", "a")};
  start_with(script);
  ASSERT_TRUE(wait_for_status(downloaded_message(1), 10000));
  const char* bodies[] = {"[1,2]",
                          "12",
                          "\"text\"",
                          "not json",
                          R"({"ok":true,"transferId":5,"transferToken":"t","files":[]})",
                          R"({"ok":false,"transferId":5,"transferToken":"t","files":[{"id":1}]})"};
  for (const char* body : bodies) {
    SCOPED_TRACE(body);
    const std::size_t from = history->size();
    script.manifest_body = body;
    files->set_script(script);
    const int asked = files->manifest_requests();
    ASSERT_TRUE(wait_for([&] { return files->manifest_requests() >= asked + 2; }, 5000));
    EXPECT_EQ(files->attempts().size(), 1u);
    EXPECT_EQ(history->size(), from);
  }
  // Another status, then a phone that is not there: silent too.
  script.manifest_status = 500;
  files->set_script(script);
  const int asked = files->manifest_requests();
  ASSERT_TRUE(wait_for([&] { return files->manifest_requests() >= asked + 2; }, 5000));
  EXPECT_EQ(status(), downloaded_message(1));
}

// A manifest offering the transfer `id` as a phone lists an album: its first
// file is on the phone, the second has no id (the transfer ends there with a
// message), then entries of camera names up to `entries`; padded with blanks
// to exactly `size` bytes when that is given.
std::string album_manifest(const std::string& id, std::size_t entries, std::size_t size = 0) {
  std::string body = R"({"ok":true,"transferId":")" + id +
                     R"(","transferToken":"tt","files":[{"id":"a1","name":"IMG_20261217_123456.jpg","sizeBytes":9},)"
                     R"({"name":"IMG_20261217_123457.jpg"})";
  for (std::size_t i = 2; i < entries; ++i) {
    char entry[160];
    std::snprintf(entry, sizeof entry,
                  R"(,{"id": "3f6c0a52-9d1e-4b7a-8c2f-%012zu", "name": "IMG_20261217_%06zu.jpg", "sizeBytes": %zu})", i,
                  i, 2'000'000 + i * 37);
    body += entry;
  }
  body += "]";
  // Blanks are the cheapest padding to read.
  if (size != 0) body.append(size - body.size() - 1, ' ');
  return body + "}";
}

// An array nested that many levels: "[[[...]]]".
std::string nested(std::size_t levels) {
  return std::string(levels, '[') + std::string(levels, ']');
}

TEST_F(FileTransfer, ManifestIsReadUpToItsOwnLimitAndNestingBound) {
  constexpr std::size_t limit = transfer::kManifestReplyLimit;
  const std::string deep = nested(1'000'000);
  const std::string head = R"({"ok":true,"transferId":"d","transferToken":"tt","files":[{"id":"a1",)";
  struct Case {
    std::function<std::string(const std::string& transfer_id)> body;
    bool chunked;
    bool read;
    const char* what;
  };
  const auto album = [](std::size_t size) {
    return [size](const std::string& id) { return album_manifest(id, 1000, size); };
  };
  // The limit's edge in each framing is the transport's own test; the one
  // manifest at the limit costs a long read in a sanitizer build.
  const std::vector<Case> cases = {
      {album(0), false, true, "1000 entries, beyond the other replies' 64 KiB"},
      {album(0), true, true, "1000 entries, chunked"},
      {album(limit), true, true, "exactly the manifest's limit, chunked"},
      {album(limit + 1), false, false, "one byte past the limit"},
      {album(limit + 1), true, false, "one byte past the limit, chunked"},
      {[&](const std::string&) { return head + R"("name":)" + deep + "}]}"; }, false, false,
       "a name nested a million levels"},
      {[&](const std::string&) { return head + R"("name":"IMG_1.jpg","exif":)" + deep + "}]}"; }, false, false,
       "an extra member nested a million levels"},
      {[&](const std::string&) {
         return R"({"ok":true,"transferToken":"tt","files":[{"id":"a1"}],"transferId":)" + deep + "}";
       },
       false, false, "a transferId nested a million levels"},
  };
  sim::FileTransferScript script;
  start_with(script);
  int transfers = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each manifest offers a transfer of its own, whose first file is then
    // downloaded afresh.
    const std::string id = "album-" + std::to_string(++transfers);
    script.transfer_id = id;
    script.transfer_token = "tt";
    script.files = {file("a1", "IMG_20261217_123456.jpg", "jpeg-body")};
    script.manifest_body = c.body(id);
    script.manifest_chunked = c.chunked;
    const int asked = files->manifest_requests();
    const std::size_t downloads = files->attempts("a1").size();
    files->set_script(script);
    if (c.read) {
      // The manifest's transfer takes its first file (each check of a large
      // body costs, so one is enough here).
      ASSERT_TRUE(wait_for([&] { return files->attempts("a1").size() > downloads; }, 30000));
      EXPECT_EQ(files->attempts("a1").back().transfer, id);
    } else {
      // Replies to requests made before the change are over by then.
      ASSERT_TRUE(wait_for([&] { return files->manifest_requests() >= asked + 2; }, 20000));
      const std::size_t from = history->size();
      ASSERT_TRUE(wait_for([&] { return files->manifest_requests() >= asked + 4; }, 20000));
      EXPECT_EQ(files->attempts("a1").size(), downloads) << "nothing is downloaded";
      EXPECT_EQ(history->size(), from) << "nothing is shown";
    }
  }
}

TEST_F(FileTransfer, InvalidFieldsAreReportedOnEveryCheck) {
  sim::FileTransferScript script;
  start_with(script);
  ASSERT_TRUE(wait_for([&] { return files->manifest_requests() >= 1; }, 5000));
  viewer->session_pin_var.set("12");
  ASSERT_TRUE(wait_for_status("File Transfer: Session PIN must be exactly 6 digits.", 5000));
  const int asked = files->manifest_requests();
  pump(1000);
  EXPECT_GE(std::count(history->begin(), history->end(), "File Transfer: Session PIN must be exactly 6 digits."), 3);
  EXPECT_EQ(files->manifest_requests(), asked);
  viewer->device_ip_var.set("300.1.1.1");
  EXPECT_TRUE(wait_for_status("File Transfer: Device IP is invalid.", 5000));
  viewer->device_ip_var.set("");
  EXPECT_TRUE(wait_for_status("File Transfer: Device IP is empty.", 5000));
}

// The monitor asks the main thread for the fields; that wait ends when the
// main thread cannot answer, whatever the reason.
TEST_F(FileTransfer, WaitForTheMainThreadEnds) {
  viewer->set_control_token(kControlToken);
  viewer->device_ip_var.set("127.0.0.1");
  viewer->session_pin_var.set(kPin);
  auto timed_check = [&](const Event* stop) {
    // The main thread does not run its loop while this waits.
    auto result = std::async(std::launch::async, [&] {
      const auto t0 = Clock::now();
      const bool ok = viewer->validate_file_transfer_connection(stop);
      return std::make_pair(ok, Clock::now() - t0);
    });
    return result.get();
  };
  viewer->running = true;
  Event stop;
  std::thread setter([&] {
    std::this_thread::sleep_for(200ms);
    stop.set();
  });
  auto [ok, took] = timed_check(&stop);
  setter.join();
  EXPECT_FALSE(ok);
  EXPECT_LT(took, 1s) << "the stop event ends the wait";

  viewer->running = false;
  std::tie(ok, took) = timed_check(nullptr);
  EXPECT_FALSE(ok);
  EXPECT_LT(took, 500ms) << "a stopped stream ends the wait";

  // With the loop running the fields are read and the token is held.
  viewer->running = true;
  auto answered = std::async(std::launch::async, [&] { return viewer->validate_file_transfer_connection(nullptr); });
  ASSERT_TRUE(wait_for([&] { return answered.wait_for(0s) == std::future_status::ready; }, 3000));
  EXPECT_TRUE(answered.get());

  // A main thread that is gone: posts are refused, the check ends at once.
  app->shared_queue()->close();
  std::tie(ok, took) = timed_check(nullptr);
  EXPECT_FALSE(ok);
  EXPECT_LT(took, 500ms);
  viewer->running = false;
}

TEST_F(FileTransfer, StopMonitorTwiceOrBeforeAnyIsHarmless) {
  viewer->stop_file_monitor();
  viewer->stop_file_monitor();
  EXPECT_FALSE(viewer->file_monitor_thread);
  sim::FileTransferScript script;
  start_with(script);
  ASSERT_TRUE(viewer->file_monitor_thread);
  auto first = viewer->file_monitor_stop;
  // A new Start replaces the monitor; the old one ends by its own event.
  viewer->start_file_monitor();
  EXPECT_TRUE(first->is_set());
  EXPECT_NE(viewer->file_monitor_stop, first);
  EXPECT_FALSE(viewer->file_monitor_stop->is_set());
  viewer->stop_file_monitor();
  viewer->stop_file_monitor();
  EXPECT_TRUE(viewer->file_monitor_stop->is_set());
  EXPECT_FALSE(viewer->file_monitor_thread);
}

// A file whose body the phone always cuts short: each take of its transfer
// is two attempts and a failure.
sim::FileTransferScript always_cut_transfer(int transfer_id) {
  sim::FileTransferScript script;
  script.transfer_id = transfer_id;
  script.files = {file("cut", "report.pdf", random_bytes(64 * 1024, 12), {.cut_after_bytes = 1000})};
  return script;
}

// The phone offers a transfer that fails every time: it is taken again only
// after a pause that doubles each time, while the manifest is still checked
// every 1.5 s; a new transfer offered meanwhile is taken at the next check.
TEST_F(FileTransfer, TransferThatKeepsFailingWaitsLongerEachTime) {
  viewer->file_poll_interval_sec = 1.5;
  start_with(always_cut_transfer(600));
  ASSERT_TRUE(wait_for([&] { return !files->attempts("cut").empty(); }, 10000));
  // The check that took the transfer is the last one until it ends.
  const int checks_before = files->manifest_requests();
  const Clock::time_point window_end = files->attempts("cut").front().at + 40s;
  pump(static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(window_end - Clock::now()).count()));
  const int checks = files->manifest_requests() - checks_before;
  std::vector<sim::DownloadAttempt> attempts = files->attempts("cut");
  std::erase_if(attempts, [&](const sim::DownloadAttempt& a) { return a.at >= window_end; });

  // Takes start at about 0, 2.2, 5.9, 12.6 and 25.3 s: 10 attempts. Without
  // a pause every check would take it, about 36 times.
  EXPECT_GE(attempts.size(), 8u);
  EXPECT_LE(attempts.size(), 14u);
  EXPECT_GE(checks, 12) << "the pause holds back the transfer, not the checks";
  // Each take's second attempt comes before its failure; the next take
  // waits out the whole pause after that failure.
  for (std::size_t take = 1; 2 * take < attempts.size(); ++take) {
    SCOPED_TRACE(take);
    EXPECT_GE(attempts[2 * take].at - attempts[2 * take - 1].at,
              transfer::RetakePause::pause_after(static_cast<int>(take)));
  }
  EXPECT_EQ(attempts.size() % 2, 0u) << "the window ends between takes";
  EXPECT_EQ(shown_starting("File Transfer failed: report.pdf" + kDash).size(), attempts.size() / 2);
  EXPECT_TRUE(starts_with(status(), "File Transfer failed: report.pdf" + kDash)) << "no text while paused";

  sim::FileTransferScript other;
  other.transfer_id = 601;
  other.files = {file("new", "notes.txt", "taken at once")};
  files->set_script(other);
  const int offered_at = files->manifest_requests();
  ASSERT_TRUE(wait_for([&] { return !files->attempts("new").empty(); }, 10000));
  EXPECT_LE(files->manifest_requests(), offered_at + 1) << "taken at the first check that saw it";
  EXPECT_TRUE(wait_for_status(downloaded_message(1), 10000)) << status();
}

// Stop and Start forget the pause: the first check after Start takes the
// transfer that failed.
TEST_F(FileTransfer, StopAndStartEndThePauseOfAFailedTransfer) {
  start_with(always_cut_transfer(610));
  // Three takes: the pause is now 6 s.
  ASSERT_TRUE(wait_for([&] { return files->attempts("cut").size() >= 6; }, 20000));
  ASSERT_TRUE(wait_until_idle());
  viewer->stop();
  grant_control();
  const int checks_before = files->manifest_requests();
  ASSERT_TRUE(start_trusted(kPin));
  ASSERT_TRUE(wait_for([&] { return files->attempts("cut").size() >= 7; }, 10000));
  EXPECT_EQ(files->manifest_requests(), checks_before + 1);
}

// A transfer that a revoke cut short did not fail: granted again, the phone's
// next offer of it is taken at once.
TEST_F(FileTransfer, TransferCutShortByARevokeIsTakenAgainAtOnce) {
  sim::FileTransferScript script;
  script.files = {
      file("slow", "big.bin", random_bytes(100 * 1024, 13), {.piece_bytes = 2048, .piece_interval_sec = 0.05})};
  start_with(script);
  ASSERT_TRUE(wait_for([&] { return fs::exists(dir() / "big.bin.part"); }, 10000));
  viewer->post([this] { viewer->handle_control_revoked(kControlToken); });
  ASSERT_TRUE(wait_until_idle(20000));
  ASSERT_TRUE(wait_for_status(kRevoked));
  grant_control();
  const int checks_before = files->manifest_requests();
  ASSERT_TRUE(wait_for([&] { return files->attempts("slow").size() >= 2; }, 10000));
  EXPECT_LE(files->manifest_requests(), checks_before + 1);
  EXPECT_TRUE(wait_for_status(downloaded_message(1), 20000)) << status();
}

// ------------------------------------------------------------ the folder button

TEST_F(FileTransfer, OpenDownloadFolder) {
  TempDir bin;
  const fs::path record = bin.path() / "opened";
  {
    std::ofstream script(bin.path() / "xdg-open");
    script << "#!/bin/sh\nprintf '%s' \"$1\" > '" << record.string() << "'\n";
  }
  fs::permissions(bin.path() / "xdg-open", fs::perms::owner_all);
  {
    ScopedEnv path("PATH", bin.path().c_str());
    viewer->open_download_folder();
    EXPECT_TRUE(fs::is_directory(dir())) << "created on the way";
    ASSERT_TRUE(wait_for([&] { return fs::exists(record) && !read_file(record).empty(); }, 5000));
    EXPECT_EQ(read_file(record), dir().string());
    pump(100);
    EXPECT_EQ(status(), "Keyboard/mouse focus moved to the mirror window.") << "no message when it opens";
  }
  {
    TempDir empty;
    ScopedEnv path("PATH", empty.path().c_str());
    viewer->open_download_folder();
    EXPECT_TRUE(wait_for_status("Download folder: " + dir().string()));
  }
  std::ofstream(folder->path() / "a file") << "x";
  viewer->download_dir = folder->path() / "a file" / "VelquoraDownload";
  viewer->open_download_folder();
  ASSERT_TRUE(wait_for([&] { return starts_with(status(), "Unable to open download folder: "); }));
  EXPECT_GT(status().size(), std::string("Unable to open download folder: ").size());
}

TEST_F(FileTransfer, FolderThatCannotBeCreatedEndsTheTransfer) {
  std::ofstream(folder->path() / "a file") << "x";
  viewer->download_dir = folder->path() / "a file" / "VelquoraDownload";
  sim::FileTransferScript script;
  script.files = {file("1", "a.txt", "a")};
  start_with(script);
  const std::string lead = "File Transfer: cannot create " + viewer->download_dir.string() + ": ";
  ASSERT_TRUE(wait_for([&] { return starts_with(status(), lead); }, 5000)) << status();
  EXPECT_TRUE(files->attempts().empty());
  EXPECT_TRUE(files->completions().empty());
}

}  // namespace
}  // namespace velquora
