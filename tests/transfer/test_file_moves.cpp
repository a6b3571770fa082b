// Moving a finished download into place.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "platform/file_moves.h"
#include "viewer_fixture.h"

namespace velquora::platform {
namespace {

namespace fs = std::filesystem;

std::string read(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(FileMoves, RenameNeverReplacesAFile) {
  velquora::testing::TempDir dir;
  const fs::path part = dir.path() / "a.txt.part", final_path = dir.path() / "a.txt";
  std::ofstream(part) << "new";
  std::ofstream(final_path) << "theirs";
  // An existing target yields file_exists, and neither file's content changes.
  EXPECT_EQ(move_no_replace(part, final_path), std::errc::file_exists);
  EXPECT_EQ(read(final_path), "theirs");
  EXPECT_EQ(read(part), "new");

  const fs::path free_path = dir.path() / "a (1).txt";
  // An empty (false) result means the move succeeded; the source name is then gone.
  EXPECT_FALSE(move_no_replace(part, free_path));
  EXPECT_EQ(read(free_path), "new");
  EXPECT_FALSE(fs::exists(part));
  // The source was already moved, so a non-empty error comes back.
  EXPECT_TRUE(move_no_replace(part, dir.path() / "b.txt"));  // nothing to move

  // A dangling link at the target is taken as well.
  std::ofstream(part) << "again";
  fs::create_symlink(dir.path() / "nowhere", dir.path() / "c.txt");
  // A link whose target is missing still occupies the name: the move is refused, and the link is
  // not followed, since "nowhere" is never created.
  EXPECT_EQ(move_no_replace(part, dir.path() / "c.txt"), std::errc::file_exists);
  EXPECT_FALSE(fs::exists(dir.path() / "nowhere"));
}

TEST(FileMoves, SyncsFilesAndFolders) {
  velquora::testing::TempDir dir;
  const int fd = ::open((dir.path() / "f").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  // Here too false means success; once the descriptor is closed, the sync reports an error.
  EXPECT_FALSE(sync_file(fd));
  ::close(fd);
  EXPECT_TRUE(sync_file(fd));  // closed
  EXPECT_FALSE(sync_folder(dir.path()));
  // A folder that does not exist cannot be synced, so an error is returned.
  EXPECT_TRUE(sync_folder(dir.path() / "missing"));
}

}  // namespace
}  // namespace velquora::platform
