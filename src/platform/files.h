// Writing files safely: a fresh file that is created, never reused or
// reached through a symbolic link; complete writes; data made durable; a
// whole file replaced in one step; a rename that never overwrites.
//
// Failures of the operating system throw std::system_error, whose text
// names the operation and the path ("Could not write <path>: <reason>").
// Any thread.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <string_view>

#include "platform/fd.h"

namespace velquora::platform {

// Removes whatever entry has that name (a file or a symbolic link left by
// an interrupted write; never what a link points to), then creates a new,
// empty file there for writing with O_CREAT | O_EXCL | O_NOFOLLOW. An entry
// that reappears in between makes it fail rather than open someone else's
// file. The folder must exist.
Fd create_fresh_file(const std::filesystem::path& path, mode_t mode = 0644);

// Whether path is, right now, the file that fd has open (a link at path does
// not count, even one to that file).
bool names_file(const std::filesystem::path& path, int fd);

// Writes every byte (short writes and interruptions are resumed); path
// only names the file in the error text.
void write_all(int fd, std::string_view bytes, const std::filesystem::path& path);

// fsync: the file's data and size are on the disk when it returns.
void sync_file(int fd, const std::filesystem::path& path);

// Replaces path by a file holding bytes, so that path always holds either
// its old content or the whole new one, also across a crash: the bytes go to
// temp_name (a file name, no folder, in path's folder) made by
// create_fresh_file, are synced, and the temporary file is renamed over
// path, which is replaced even when it is a link (the link's target is left
// alone); the folder is synced after that. Folders are not created. On
// failure the temporary file is removed and path is unchanged. Throws
// std::invalid_argument when temp_name is not a plain file name.
void write_file_atomically(const std::filesystem::path& path, std::string_view bytes,
                           const std::filesystem::path& temp_name);

// The longest file name, in bytes, that the file system holding folder
// accepts (pathconf _PC_NAME_MAX); 255, the usual Linux limit, when it
// cannot be read (the folder does not exist yet, say). Never throws.
std::size_t file_name_limit(const std::filesystem::path& folder) noexcept;

// Renames from to to in one step unless to exists (as anything, a dangling
// link included): then returns false and changes nothing. Throws for other
// failures.
bool rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace velquora::platform
