// Moving a finished file into place without ever destroying another file,
// and flushing it to the disk first.
#pragma once

#include <filesystem>
#include <system_error>

namespace velquora::platform {

// rename_no_replace (files.h) as an error code: std::errc::file_exists when
// to is taken (from is then left as it was), or the error of the move.
// Never throws.
std::error_code move_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) noexcept;

// Flushes an open file's data and size to the disk (fsync). Returns the
// error, if any. Never throws.
std::error_code sync_file(int fd) noexcept;

// Flushes a folder's entries (after a rename into it). Errors are returned,
// and are harmless to ignore: the data itself is already on the disk.
std::error_code sync_folder(const std::filesystem::path& folder) noexcept;

}  // namespace velquora::platform
