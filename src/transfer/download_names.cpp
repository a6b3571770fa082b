#include "transfer/download_names.h"

#include <array>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "platform/files.h"
#include "text/unicode_text.h"

namespace velquora::transfer {

namespace fs = std::filesystem;

std::string sanitize_windows_filename(std::optional<std::string_view> name) {
  std::string text = name ? text::trim_unicode(*name) : std::string();
  for (char& c : text)
    if (c == '\\') c = '/';
  if (const std::size_t slash = text.rfind('/'); slash != std::string::npos) text.erase(0, slash + 1);
  // Bytes below 0x20 are exactly U+0000..U+001F in UTF-8; no other
  // character's encoding contains them or the ASCII specials.
  for (char& c : text) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || c == '<' || c == '>' || c == ':' || c == '"' || c == '/' || c == '\\' || c == '|' || c == '?' ||
        c == '*')
      c = '_';
  }
  while (!text.empty() && (text.back() == ' ' || text.back() == '.')) text.pop_back();
  if (text.empty()) text = kFallbackFileName;
  if (is_reserved_device_name(split_stem_suffix(text).stem)) text.insert(0, "_");
  return text;
}

StemSuffix split_stem_suffix(std::string_view file_name) {
  const std::size_t dot = file_name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {std::string(file_name), {}};
  return {std::string(file_name.substr(0, dot)), std::string(file_name.substr(dot))};
}

bool is_reserved_device_name(std::string_view stem) noexcept {
  std::string upper(stem);
  for (char& c : upper)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  static constexpr std::array<std::string_view, 4> plain = {"CON", "PRN", "AUX", "NUL"};
  for (std::string_view p : plain)
    if (upper == p) return true;
  if (upper.size() == 4 && (upper.starts_with("COM") || upper.starts_with("LPT")) && upper[3] >= '1' && upper[3] <= '9')
    return true;
  return false;
}

fs::path part_path_for(const fs::path& final_path) {
  fs::path part = final_path;
  part += std::string(kPartSuffix);
  return part;
}

namespace {

// Whether anything (a dangling link included) is at p.
bool taken(const fs::path& p) {
  std::error_code ec;
  const fs::file_status st = fs::symlink_status(p, ec);
  // A name longer than the file system allows cannot exist; creating its
  // part file then fails with the file system's own error.
  if (ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::filename_too_long)
    throw fs::filesystem_error("cannot test path", p, ec);
  return fs::exists(st);
}

bool free_with_part(const fs::path& p) {
  return !taken(p) && !taken(part_path_for(p));
}

bool is_continuation_byte(char c) {
  return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

// At most max_bytes of text, never ending inside a character, without the
// blanks and dots at its end: a cut name ends as a safe name does.
std::string cut_text(std::string_view text, std::size_t max_bytes) {
  if (text.size() > max_bytes) {
    std::size_t end = max_bytes;
    while (end > 0 && is_continuation_byte(text[end])) --end;
    text = text.substr(0, end);
  }
  while (!text.empty() && (text.back() == ' ' || text.back() == '.')) text.remove_suffix(1);
  return std::string(text);
}

}  // namespace

std::string fit_file_name(const StemSuffix& parts, std::string_view tag, std::size_t max_bytes) {
  std::string whole = parts.stem + std::string(tag) + parts.suffix;
  if (whole.size() <= max_bytes) return whole;
  // The suffix tells what the file is, so it stays as long as a stem of at
  // least one byte fits in front of it.
  const bool keep_suffix = tag.size() + parts.suffix.size() < max_bytes;
  const std::string head = keep_suffix ? parts.stem : parts.stem + parts.suffix;
  const std::string tail = std::string(tag) + (keep_suffix ? parts.suffix : std::string());
  const std::size_t room = max_bytes > tail.size() ? max_bytes - tail.size() : 0;
  std::string cut = cut_text(head, room);
  if (cut.empty() || is_reserved_device_name(split_stem_suffix(cut + tail).stem))
    cut = "_" + cut_text(head, room > 0 ? room - 1 : 0);
  return cut + tail;
}

fs::path make_duplicate_safe_path(const fs::path& folder, std::optional<std::string_view> name) {
  const StemSuffix parts = split_stem_suffix(sanitize_windows_filename(name));
  // The part file's name is the longest one the folder must take.
  const std::size_t limit = platform::file_name_limit(folder);
  const std::size_t max_bytes = limit > kPartSuffix.size() ? limit - kPartSuffix.size() : 1;
  fs::path candidate = folder / fit_file_name(parts, "", max_bytes);
  if (free_with_part(candidate)) return candidate;
  for (unsigned long long n = 1;; ++n) {
    candidate = folder / fit_file_name(parts, " (" + std::to_string(n) + ")", max_bytes);
    if (free_with_part(candidate)) return candidate;
  }
}

std::optional<fs::path> SavedDownloads::find(std::string_view transfer_id, std::string_view transfer_token,
                                             std::string_view file_id) const {
  std::lock_guard lock(mutex_);
  const auto it = saved_.find(Key(transfer_id, transfer_token, file_id));
  if (it == saved_.end()) return std::nullopt;
  return it->second;
}

void SavedDownloads::remember(std::string_view transfer_id, std::string_view transfer_token, std::string_view file_id,
                              const fs::path& saved_as) {
  std::lock_guard lock(mutex_);
  saved_.insert_or_assign(Key(transfer_id, transfer_token, file_id), saved_as);
}

std::string format_bytes(double value) {
  if (std::isnan(value)) return "0 B";
  static constexpr std::array<const char*, 5> units = {"B", "KB", "MB", "GB", "TB"};
  for (std::size_t i = 0; i < units.size(); ++i) {
    if (value < 1024.0 || i + 1 == units.size()) {
      char buffer[64];
      if (i == 0) {
        std::snprintf(buffer, sizeof buffer, "%.0f B", std::trunc(value));
      } else {
        std::snprintf(buffer, sizeof buffer, "%.1f %s", value, units[i]);
      }
      return buffer;
    }
    value /= 1024.0;
  }
  return "0 B";
}

std::string format_bytes(std::string_view text) {
  const std::string trimmed = text::trim_unicode(text);
  if (trimmed.empty()) return "0 B";
  errno = 0;
  char* end = nullptr;
  const double value = std::strtod(trimmed.c_str(), &end);
  if (end != trimmed.c_str() + trimmed.size()) return "0 B";
  return format_bytes(value);
}

}  // namespace velquora::transfer
