// The descriptor owner and the safe file writing of the platform layer.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>
#include <system_error>

#include "platform/fd.h"
#include "platform/files.h"
#include "viewer_fixture.h"

namespace velquora::platform {
namespace {

namespace fs = std::filesystem;
using velquora::testing::TempDir;

// Opening in binary mode and reading through stream-buffer iterators keeps every byte, so the
// embedded NUL in the "tw\0o" case comes back whole.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The unnamed stream is destroyed at the end of the statement, which flushes and closes the file
// before the next line runs.
void spit(const fs::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary) << text;
}

// F_GETFD fails only when the number is not an open descriptor in this process, so this tells
// whether Fd closed it. A later open could reuse the number, so each check follows its close
// directly.
bool is_open(int fd) {
  return ::fcntl(fd, F_GETFD) != -1;
}

// symlink_status does not follow links, so a dangling link counts as present and a link's target
// is never what is tested.
bool exists_here(const fs::path& p) {
  return fs::exists(fs::symlink_status(p));
}

// ---------------------------------------------------------------- Fd

TEST(Fd, ClosesExactlyOnceWhateverPathItTakes) {
  // Kept outside the scope so the number can still be checked after every owner is gone.
  int raw = -1;
  {
    Fd fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    raw = fd.get();
    ASSERT_TRUE(fd);
    // Ownership moves from fd to moved and then to assigned. The descriptor must stay open through
    // both moves and be closed once, by assigned, when the scope ends.
    Fd moved(std::move(fd));
    EXPECT_FALSE(fd);  // the moved-from owner holds nothing
    EXPECT_EQ(moved.get(), raw);
    Fd assigned;
    assigned = std::move(moved);
    EXPECT_TRUE(is_open(raw));
  }
  EXPECT_FALSE(is_open(raw)) << "closed with its last owner";

  Fd a(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  const int first = a.get();
  // The new descriptor is opened while first is still open, so it gets a different number. A false
  // is_open(first) therefore means reset closed it, not that the number was reused.
  a.reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  EXPECT_FALSE(is_open(first)) << "reset closes the old descriptor";
  // release empties the owner without closing, so second must still be open until b adopts it.
  const int second = a.release();
  EXPECT_FALSE(a);
  EXPECT_TRUE(is_open(second)) << "release hands it over unclosed";
  Fd b(second);
  EXPECT_EQ(b.close(), 0);
  EXPECT_FALSE(is_open(second));
  EXPECT_EQ(b.close(), 0) << "closing an empty owner is harmless";
}

// ---------------------------------------------------------------- create_fresh_file

TEST(CreateFreshFile, NeverReusesOrFollowsWhatIsThere) {
  // The four things that may sit at the path before the call. Each is checked for what must
  // survive it.
  enum class Before { nothing, stale_file, link_to_file, dangling_link };
  for (const Before before : {Before::nothing, Before::stale_file, Before::link_to_file, Before::dangling_link}) {
    // A fresh directory for each state keeps one case's leftovers out of the next.
    TempDir dir;
    const fs::path path = dir.path() / "x.part";
    const fs::path victim = dir.path() / "victim";
    const fs::path stale_alias = dir.path() / "alias";
    switch (before) {
      case Before::nothing:
        break;
      case Before::stale_file:
        spit(path, "stale content");
        // The hard link shares the old file's inode. If create_fresh_file truncated and reused
        // that file, the alias would read "new", so "stale content" proves a new file took the
        // name.
        fs::create_hard_link(path, stale_alias);  // sees it if the old file were truncated
        break;
      case Before::link_to_file:
        spit(victim, "precious");
        // Writing through this link would overwrite victim's "precious".
        fs::create_symlink(victim, path);
        break;
      case Before::dangling_link:
        // Following this link would create victim, which the test checks never happens.
        fs::create_symlink(victim, path);
        break;
    }
    // The enum's number (0 to 3) labels each failure message with its case.
    const int what = static_cast<int>(before);
    {
      // The inner scope closes the descriptor before the file is read back.
      Fd fd = create_fresh_file(path);
      write_all(fd.get(), "new", path);
    }
    // Checked without following links, so a link left at the path fails here even though its
    // target is a regular file.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(path))) << what;
    EXPECT_EQ(slurp(path), "new") << what;
    if (before == Before::stale_file) {
      EXPECT_EQ(slurp(stale_alias), "stale content");
    }
    if (before == Before::link_to_file) {
      EXPECT_EQ(slurp(victim), "precious");
    }
    if (before == Before::dangling_link) {
      EXPECT_FALSE(exists_here(victim));
    }
  }
}

TEST(CreateFreshFile, FailuresNameThePath) {
  TempDir dir;
  fs::create_directories(dir.path() / "busy");
  // A directory already at the name and a parent that does not exist both make creation fail.
  for (const fs::path& path : {dir.path() / "busy", dir.path() / "missing" / "x"}) {
    try {
      create_fresh_file(path);
      FAIL() << path;
    } catch (const std::system_error& e) {
      EXPECT_NE(std::string(e.what()).find(path.string()), std::string::npos) << e.what();
    }
  }
}

TEST(WriteAndSync, ErrorsNameThePath) {
  // Opened read-only, so writing to it fails and must throw.
  const Fd read_only(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  EXPECT_THROW(write_all(read_only.get(), "x", "/some/file"), std::system_error);
  int pipe_fds[2];
  ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
  const Fd r(pipe_fds[0]), w(pipe_fds[1]);
  try {
    // fsync on a pipe fails, so the error must carry the name it was given.
    sync_file(w.get(), "/some/pipe");  // a pipe cannot be synced
    FAIL();
  } catch (const std::system_error& e) {
    EXPECT_NE(std::string(e.what()).find("/some/pipe"), std::string::npos) << e.what();
  }
  // A long write arrives whole.
  TempDir dir;
  // 3 << 20 is 3,145,728 bytes. The read-back must match byte for byte, so any part of the write
  // left unwritten would show.
  const std::string big(3 << 20, 'z');
  {
    Fd fd = create_fresh_file(dir.path() / "big");
    write_all(fd.get(), big, dir.path() / "big");
    sync_file(fd.get(), dir.path() / "big");
  }
  EXPECT_EQ(slurp(dir.path() / "big"), big);
}

// ---------------------------------------------------------------- write_file_atomically

TEST(WriteFileAtomically, CreatesAndReplacesLeavingNoTemporary) {
  TempDir dir;
  const fs::path path = dir.path() / "data.json";
  // The third argument is the temporary's bare name, created beside path and renamed over it.
  write_file_atomically(path, "one", "data.tmp");
  EXPECT_EQ(slurp(path), "one");
  // Built with length 4 so the bytes after the NUL are part of the content.
  write_file_atomically(path, std::string("tw\0o", 4), "data.tmp");
  EXPECT_EQ(slurp(path), std::string("tw\0o", 4));
  // Empty content still leaves an existing, empty file.
  write_file_atomically(path, "", "data.tmp");
  EXPECT_EQ(slurp(path), "");
  EXPECT_TRUE(fs::exists(path));
  EXPECT_FALSE(exists_here(dir.path() / "data.tmp"));
}

TEST(WriteFileAtomically, LinksAreReplacedNotWrittenThrough) {
  TempDir dir;
  const fs::path path = dir.path() / "data.json";
  const fs::path victim = dir.path() / "victim";
  spit(victim, "precious");
  // The temporary's name is already a link to victim. The write must not go through it.
  fs::create_symlink(victim, dir.path() / "data.tmp");
  write_file_atomically(path, "one", "data.tmp");
  EXPECT_EQ(slurp(victim), "precious");
  EXPECT_EQ(slurp(path), "one");

  // The final name being a link: the link is replaced, its target kept.
  fs::remove(path);
  fs::create_symlink(victim, path);
  write_file_atomically(path, "two", "data.tmp");
  EXPECT_EQ(slurp(victim), "precious");
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(path)));
  EXPECT_EQ(slurp(path), "two");
}

TEST(WriteFileAtomically, FailureLeavesTheOldStateAndNoTemporary) {
  TempDir dir;
  // A non-empty folder where the file should be: the rename fails.
  const fs::path path = dir.path() / "data.json";
  // A directory holding an entry sits at the final name, so renaming the temporary onto it fails.
  fs::create_directories(path / "inside");
  try {
    write_file_atomically(path, "one", "data.tmp");
    FAIL() << "no error";
  } catch (const std::system_error& e) {
    EXPECT_NE(std::string(e.what()).find(path.string()), std::string::npos) << e.what();
  }
  // The directory and its entry are untouched, and the temporary was removed after the failure.
  EXPECT_TRUE(fs::is_directory(path / "inside"));
  EXPECT_FALSE(exists_here(dir.path() / "data.tmp"));

  for (const char* bad : {"", "sub/data.tmp", "/tmp/data.tmp", ".", ".."})
    EXPECT_THROW(write_file_atomically(dir.path() / "x", "one", bad), std::invalid_argument) << bad;
  EXPECT_FALSE(exists_here(dir.path() / "x"));
}

// ---------------------------------------------------------------- rename_no_replace

TEST(RenameNoReplace, MovesOnlyToAFreeName) {
  TempDir dir;
  const fs::path from = dir.path() / "from", to = dir.path() / "to";
  spit(from, "a");
  spit(to, "b");
  // A taken destination gives false and leaves both files' contents as they were.
  EXPECT_FALSE(rename_no_replace(from, to));
  EXPECT_EQ(slurp(from), "a");
  EXPECT_EQ(slurp(to), "b");

  const fs::path dangling = dir.path() / "dangling";
  fs::create_symlink(dir.path() / "nowhere", dangling);
  EXPECT_FALSE(rename_no_replace(from, dangling)) << "a dangling link is taken too";
  EXPECT_FALSE(exists_here(dir.path() / "nowhere"));

  fs::remove(to);
  // With the destination gone, the move succeeds and the source name disappears.
  EXPECT_TRUE(rename_no_replace(from, to));
  EXPECT_FALSE(exists_here(from));
  EXPECT_EQ(slurp(to), "a");

  // A missing source is an error that throws, unlike a taken destination, which returns false.
  EXPECT_THROW(rename_no_replace(dir.path() / "absent", dir.path() / "other"), std::system_error);
}

}  // namespace
}  // namespace velquora::platform
