// Safe names, free paths and readable sizes for downloads.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unicode/utf8.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "transfer/download_names.h"
#include "viewer_fixture.h"

namespace velquora::transfer {
namespace {

namespace fs = std::filesystem;
using velquora::testing::TempDir;

// One byte of content is enough for the name to count as taken.
void touch(const fs::path& p) {
  std::ofstream(p) << "x";
}

// Each case runs in a fresh folder holding the listed names. A part file blocks its final name
// too, and numbering takes the first free number. con.tar.gz is kept because its stem, con.tar, is
// no device name, while COM0 and LPT0 are not reserved at all.
TEST(DownloadNames, FinalNamesInTheFolder) {
  struct Case {
    std::string name;
    std::vector<std::string> existing;
    std::string expected;
  };
  const Case cases[] = {
      {"report.pdf", {}, "report.pdf"},
      {"report.pdf", {"report.pdf"}, "report (1).pdf"},
      {"report.pdf", {"report.pdf.part"}, "report (1).pdf"},
      {"report.pdf", {"report.pdf", "report (1).pdf"}, "report (2).pdf"},
      {"report.pdf", {"report.pdf", "report (1).pdf.part"}, "report (2).pdf"},
      {"archive.tar.gz", {"archive.tar.gz"}, "archive.tar (1).gz"},
      {".gitignore", {".gitignore"}, ".gitignore (1)"},
      {"README", {"README"}, "README (1)"},
      {"..\\..\\Windows\\win.ini", {}, "win.ini"},
      {"a/b/c.txt", {}, "c.txt"},
      {"a:b*c?.txt", {}, "a_b_c_.txt"},
      {"con.txt", {}, "_con.txt"},
      {"Com1", {}, "_Com1"},
      {"lpt9.log", {}, "_lpt9.log"},
      {"COM0.txt", {}, "COM0.txt"},
      {"LPT0", {}, "LPT0"},
      {"con.tar.gz", {}, "con.tar.gz"},
      {"..", {}, "VelquoraDownload.bin"},
      {"photos/", {}, "VelquoraDownload.bin"},
      {"con.txt", {"_con.txt"}, "_con (1).txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    for (const auto& e : c.existing) touch(dir.path() / e);
    const fs::path chosen = make_duplicate_safe_path(dir.path(), c.name);
    // The result sits directly in the folder even when the name carried path parts.
    EXPECT_EQ(chosen.parent_path(), dir.path());
    EXPECT_EQ(chosen.filename().string(), c.expected);
  }
}

// Checks sanitizing alone. Leading and trailing blanks and trailing dots go, and control and
// forbidden characters become _. An empty, blank or absent name falls back to
// VelquoraDownload.bin. Reserved names gain a leading _ once the trailing dot is gone, so Prn.
// gives _Prn.
TEST(DownloadNames, SafeNameRules) {
  struct Case {
    std::optional<std::string> name;
    std::string expected;
  };
  const Case cases[] = {
      {"notes. . ..", "notes"},
      {"a\tb.txt", "a_b.txt"},
      {"  spaced name.txt  ", "spaced name.txt"},
      {"", "VelquoraDownload.bin"},
      {"    ", "VelquoraDownload.bin"},
      {std::nullopt, "VelquoraDownload.bin"},
      {"<>:\"|?*.txt", "_______.txt"},
      {std::string("nul\0x", 5), "nul_x"},
      {"aux", "_aux"},
      {"Prn.", "_Prn"},
      {"caf\xC3\xA9.txt", "caf\xC3\xA9.txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name.value_or("<none>"));
    EXPECT_EQ(sanitize_windows_filename(c.name), c.expected);
  }
  // Sanitizing does not shorten: a 300-byte name comes back at 300 bytes, and
  // make_duplicate_safe_path cuts it to fit.
  EXPECT_EQ(sanitize_windows_filename(std::string(300, 'n')).size(), 300u);
}

// Whatever the phone sends, the file lands directly inside the folder.
TEST(DownloadNames, NamesNeverLeaveTheFolder) {
  const std::string hostile[] = {
      "../secret.txt",
      "../../../../etc/passwd",
      "/etc/passwd",
      "/",
      "..\\..\\x.bin",
      "C:\\Windows\\system32\\x.dll",
      "\\\\server\\share\\f.txt",
      "a/../../b",
      ".",
      "..",
      "...",
      " .. ",
      "./..",
      "foo/..",
      "..\\",
      "\x01\x1f",
      std::string("..\0/x", 5),
      "NUL",
      "com9.tar",
      "dir/\n",
      "..\xE2\x80\x8B",
  };
  TempDir dir;
  for (const std::string& name : hostile) {
    SCOPED_TRACE(name);
    const std::string safe = sanitize_windows_filename(name);
    EXPECT_FALSE(safe.empty());
    EXPECT_NE(safe, ".");
    EXPECT_NE(safe, "..");
    EXPECT_EQ(safe.find('/'), std::string::npos);
    EXPECT_EQ(safe.find('\\'), std::string::npos);
    // The bytes of non-ASCII UTF-8 characters are all 0x80 or above, so only control characters
    // trip this.
    for (char c : safe) EXPECT_GE(static_cast<unsigned char>(c), 0x20);
    // Reserved names are judged by the stem, so com9.tar must not survive as such.
    EXPECT_FALSE(is_reserved_device_name(split_stem_suffix(safe).stem));
    const fs::path chosen = make_duplicate_safe_path(dir.path(), name);
    // weakly_canonical resolves the path although the file does not exist yet, so a .. or a link
    // leading out of the folder would show here.
    EXPECT_EQ(fs::weakly_canonical(chosen).parent_path(), fs::canonical(dir.path()));
  }
}

// A symlink to nothing makes exists() false, yet the name is still taken and must be skipped.
TEST(DownloadNames, DanglingLinkCountsAsTaken) {
  TempDir dir;
  fs::create_symlink(dir.path() / "nowhere", dir.path() / "report.pdf");
  EXPECT_EQ(make_duplicate_safe_path(dir.path(), "report.pdf").filename(), "report (1).pdf");
}

// U8_NEXT advances i and sets c negative on an ill-formed or truncated sequence; the first such
// sequence makes the string invalid.
bool is_valid_utf8(const std::string& s) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(s.data());
  const int32_t length = static_cast<int32_t>(s.size());
  for (int32_t i = 0; i < length;) {
    UChar32 c;
    U8_NEXT(bytes, i, length, c);
    if (c < 0) return false;
  }
  return true;
}

std::string repeat(std::string_view piece, std::size_t times) {
  std::string s;
  for (std::size_t i = 0; i < times; ++i) s += piece;
  return s;
}

// Names too long for the folder's file system are shortened so that the
// part file can be created; the table's folder takes 255 bytes a name.
TEST(DownloadNames, LongNamesAreShortenedToFitTheFolder) {
  const std::string cjk = "\xE6\xBC\xA2";        // one character, 3 bytes
  const std::string emoji = "\xF0\x9F\x98\x80";  // one character, 4 bytes
  struct Case {
    std::string label;
    std::string name;
    std::vector<std::string> existing;
    std::string expected;
  };
  // 255 bytes less 5 for .part leaves 250 for the final name: 246 a plus .txt fits, 247 is cut
  // back to 246, and a 4-byte tag such as " (1)" drops the stem to 242. Cuts fall on character
  // boundaries: 90 CJK characters take 270 bytes, 246 bytes hold 82 of them, and with the tag 242
  // bytes hold 80.
  const Case cases[] = {
      {"fits exactly with .part", std::string(246, 'a') + ".txt", {}, std::string(246, 'a') + ".txt"},
      {"one byte too long", std::string(247, 'a') + ".txt", {}, std::string(246, 'a') + ".txt"},
      {"250 bytes and a suffix", std::string(250, 'a') + ".txt", {}, std::string(246, 'a') + ".txt"},
      {"the same name twice",
       std::string(250, 'a') + ".txt",
       {std::string(246, 'a') + ".txt"},
       std::string(242, 'a') + " (1).txt"},
      {"90 CJK characters", repeat(cjk, 90) + ".txt", {}, repeat(cjk, 82) + ".txt"},
      {"90 CJK characters twice", repeat(cjk, 90) + ".txt", {repeat(cjk, 82) + ".txt"}, repeat(cjk, 80) + " (1).txt"},
      {"no suffix", std::string(300, 'n'), {}, std::string(250, 'n')},
      {"a suffix of 300 bytes", "report." + std::string(299, 'x'), {}, "report." + std::string(243, 'x')},
      {"a suffix of 300 bytes twice",
       "report." + std::string(299, 'x'),
       {"report." + std::string(243, 'x')},
       "report." + std::string(239, 'x') + " (1)"},
      {"the cut would split a 4-byte character",
       std::string(245, 'a') + emoji + "tail.txt",
       {},
       std::string(245, 'a') + ".txt"},
      {"collides only once shortened",
       std::string(246, 'a') + " another ending.txt",
       {std::string(246, 'a') + ".txt"},
       std::string(242, 'a') + " (1).txt"},
      {"collides with a part file once shortened",
       std::string(246, 'a') + " another ending.txt",
       {std::string(246, 'a') + ".txt.part"},
       std::string(242, 'a') + " (1).txt"},
      {"the cut ends in blanks and dots",
       std::string(240, 'a') + " . . ." + std::string(20, 'b') + ".txt",
       {},
       std::string(240, 'a') + ".txt"},
      {"the cut leaves a reserved name", "con" + std::string(300, ' ') + "x.txt", {}, "_con.txt"},
  };
  // When the suffix alone is too long, the suffix itself is cut and the tag follows it: report.
  // plus 243 x makes 250 bytes, and with " (1)" only 239 x remain. A cut that would split the
  // emoji falls before it. A cut ending in blanks and dots loses them, and a cut that leaves con
  // reserved gains the leading _.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    // Every expected name is worked out from this limit, so another file system stops here instead
    // of failing on names.
    ASSERT_EQ(::pathconf(dir.path().c_str(), _PC_NAME_MAX), 255) << "the table assumes 255 bytes a name";
    for (const auto& e : c.existing) touch(dir.path() / e);
    const fs::path chosen = make_duplicate_safe_path(dir.path(), c.name);
    EXPECT_EQ(chosen.parent_path(), dir.path());
    const std::string name = chosen.filename().string();
    EXPECT_EQ(name, c.expected);
    EXPECT_TRUE(is_valid_utf8(name));
    EXPECT_FALSE(is_reserved_device_name(split_stem_suffix(name).stem));
    // The part file, the longest name the download needs, is accepted.
    const int fd = ::open(part_path_for(chosen).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    // With O_EXCL the open also fails if the part file already exists, so success shows that it
    // was free too.
    EXPECT_GE(fd, 0) << std::strerror(errno);
    if (fd >= 0) ::close(fd);
  }
}

TEST(DownloadNames, FitFileNameKeepsTheSuffixWhileAStemFits) {
  struct Case {
    std::string stem, tag, suffix;
    std::size_t max_bytes;
    std::string expected;
  };
  // In 10 bytes, " (1)" and .pdf take 8 and leave 2 for the stem, and " (12)" leaves 1. photo (12)
  // fills all 10 bytes, so .jpeg goes entirely. A stem of only dots comes out as _.
  const Case cases[] = {
      {"report", "", ".pdf", 10, "report.pdf"},
      {"report", " (1)", ".pdf", 10, "re (1).pdf"},
      {"report", " (12)", ".pdf", 10, "r (12).pdf"},
      // Suffix and number leave no byte for a stem: the suffix is cut too.
      {"photo", " (12)", ".jpeg", 10, "photo (12)"},
      {"...", "", ".txt", 6, "_.txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stem + c.tag + c.suffix);
    EXPECT_EQ(fit_file_name({c.stem, c.suffix}, c.tag, c.max_bytes), c.expected);
  }
}

// A test that fails for another reason than a missing name reaches the
// caller.
TEST(DownloadNames, PathTestThatFailsIsThrown) {
  // The folder is a plain file, so the lookup inside it fails with ENOTDIR rather than with a
  // missing name.
  TempDir dir;
  touch(dir.path() / "plain");
  EXPECT_THROW(make_duplicate_safe_path(dir.path() / "plain", "report.pdf"), fs::filesystem_error);
}

// A saved file is found again only under all three of its keys.
TEST(DownloadNames, SavedDownloadsKeepTheirKeysApart) {
  SavedDownloads saved;
  saved.remember("42", "tt", "1", "/d/a.txt");
  EXPECT_EQ(saved.find("42", "tt", "1"), fs::path("/d/a.txt"));
  EXPECT_EQ(saved.find("42", "other", "1"), std::nullopt) << "another token is another transfer";
  EXPECT_EQ(saved.find("43", "tt", "1"), std::nullopt);
  EXPECT_EQ(saved.find("42", "tt", "2"), std::nullopt);
  // No separator can make two keys meet.
  saved.remember("4", "2tt", "1", "/d/b.txt");
  EXPECT_EQ(saved.find("42", "tt", "1"), fs::path("/d/a.txt"));
  EXPECT_EQ(saved.find("4", "2tt", "1"), fs::path("/d/b.txt"));
}

// The suffix starts at the last dot unless that dot opens the name; a trailing dot is a suffix of
// its own.
TEST(DownloadNames, StemAndSuffix) {
  struct Case {
    std::string name, stem, suffix;
  };
  const Case cases[] = {{"report.pdf", "report", ".pdf"},
                        {"archive.tar.gz", "archive.tar", ".gz"},
                        {".gitignore", ".gitignore", ""},
                        {"README", "README", ""},
                        {"trailing.", "trailing", "."}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const StemSuffix s = split_stem_suffix(c.name);
    EXPECT_EQ(s.stem, c.stem);
    EXPECT_EQ(s.suffix, c.suffix);
  }
}

TEST(ReadableSizes, Table) {
  struct Case {
    double value;
    std::string text;
  };
  // Below 1024 the value is cut to whole bytes, so 1023.9 reads 1023 B. Above it one decimal is
  // shown, and 1280, which is 1.25 KB, prints as 1.2. 1048575 is 1023.999 KB, which rounds to
  // 1024.0 KB without moving to MB. TB is the top unit, and NaN reads 0 B.
  const Case cases[] = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1023.9, "1023 B"},
      {1024, "1.0 KB"},
      {1280, "1.2 KB"},
      {1536, "1.5 KB"},
      {1048575, "1024.0 KB"},
      {1048576, "1.0 MB"},
      {std::ldexp(1.0, 30), "1.0 GB"},
      {std::ldexp(1.0, 40), "1.0 TB"},
      {std::ldexp(1.0, 50), "1024.0 TB"},
      {std::numeric_limits<double>::quiet_NaN(), "0 B"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(format_bytes(c.value), c.text);
  }
}

// Surrounding blanks are allowed, but trailing junk, words or an empty string give 0 B.
TEST(ReadableSizes, FromText) {
  EXPECT_EQ(format_bytes(std::string_view("2048")), "2.0 KB");
  EXPECT_EQ(format_bytes(std::string_view(" 1023.9 ")), "1023 B");
  EXPECT_EQ(format_bytes(std::string_view("not a number")), "0 B");
  EXPECT_EQ(format_bytes(std::string_view("12abc")), "0 B");
  EXPECT_EQ(format_bytes(std::string_view("")), "0 B");
}

}  // namespace
}  // namespace velquora::transfer
