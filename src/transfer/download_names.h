// Names and sizes of downloaded files: a safe file name for whatever the
// phone sends, a free path in the download folder and a readable byte count.
//
// No toolkit, no network: callable from any thread.
#pragma once

#include <cstddef>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

namespace velquora::transfer {

// The name used when nothing usable is left of the phone's name.
inline constexpr std::string_view kFallbackFileName = "VelquoraDownload.bin";

// Suffix that marks a file still being downloaded.
inline constexpr std::string_view kPartSuffix = ".part";

// A file name without any folder part that Windows accepts and that cannot
// leave the folder it is joined to: trimmed, last path component only ("\"
// counts as a separator), the characters < > : " / \ | ? * and U+0000 to
// U+001F each replaced by "_", trailing blanks and dots removed, "_" put in
// front of a reserved device name (CON, PRN, AUX, NUL, COM1-9, LPT1-9,
// compared on the stem, any letter case). Never empty. none gives the
// fallback name. UTF-8 in, UTF-8 out.
std::string sanitize_windows_filename(std::optional<std::string_view> name);

// Stem and suffix: the suffix runs from the last dot to the end, unless that
// dot is the first character or there is none (then the suffix is empty).
struct StemSuffix {
  std::string stem;
  std::string suffix;
};
StemSuffix split_stem_suffix(std::string_view file_name);

// Whether the stem (upper-cased) is a reserved device name of Windows.
bool is_reserved_device_name(std::string_view stem) noexcept;

// The path with ".part" appended to its whole text.
std::filesystem::path part_path_for(const std::filesystem::path& final_path);

// stem + tag + suffix, shortened to at most max_bytes where it is longer
// (tag is "" or " (n)"). The stem is cut at a UTF-8 character boundary and
// loses the blanks and dots the cut leaves at its end; the suffix stays whole
// unless it leaves no room for a stem, and is then cut along with the stem.
// A cut that leaves no stem, or a reserved device name as the stem, gets "_"
// in front. UTF-8 in, UTF-8 out.
std::string fit_file_name(const StemSuffix& parts, std::string_view tag, std::size_t max_bytes);

// The first of folder/safe name, folder/"stem (1)suffix", "stem (2)suffix",
// ... for which neither the path nor its part file exists now (a dangling
// link counts as existing). Each name is shortened by fit_file_name so that
// it fits the folder's file system with ".part" appended. Throws
// std::filesystem::filesystem_error when a test cannot be answered. Nothing
// is reserved: the caller creates the part file.
std::filesystem::path make_duplicate_safe_path(const std::filesystem::path& folder,
                                               std::optional<std::string_view> name);

// The files this run has saved, each under its transfer id, transfer token
// and file id. A transfer that failed at a later file is offered again, and
// the files before it are then already here: they are counted, not saved a
// second time. Any thread.
class SavedDownloads {
 public:
  std::optional<std::filesystem::path> find(std::string_view transfer_id, std::string_view transfer_token,
                                            std::string_view file_id) const;
  void remember(std::string_view transfer_id, std::string_view transfer_token, std::string_view file_id,
                const std::filesystem::path& saved_as);

 private:
  using Key = std::tuple<std::string, std::string, std::string>;
  mutable std::mutex mutex_;
  std::map<Key, std::filesystem::path> saved_;
};

// A readable byte count: "0 B" to "1023 B" (integer part), then one decimal
// with "KB", "MB", "GB", "TB" (1024 each; TB is the largest). Not a number
// (NaN) gives "0 B".
std::string format_bytes(double value);
// The same for a text: a decimal number, or "0 B" when it is none.
std::string format_bytes(std::string_view text);

}  // namespace velquora::transfer
