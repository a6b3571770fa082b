/*
 * Reads a file-transfer manifest and its file entries out of loosely typed JSON, and builds the
 * manifest, download and completion URLs with each value percent-encoded strictly. It also turns
 * results into user text: progress, HTTP failures, size mismatches and the completion check. The
 * functions share no state. member, is_empty_value and text_form do all reading of manifest
 * fields, and size_figure is the one size normaliser that size_as_integer and size_mismatch build
 * on.
 */
#include "transfer/transfer_rules.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <stdexcept>

#include "text/json_body.h"
#include "text/query_encoding.h"
#include "text/unicode_text.h"
#include "transfer/download_names.h"

namespace velquora::transfer {

using nlohmann::json;

// Truthiness in the JSON sense: an absent or null value, false, any zero, "" and an empty array or
// object all count as empty, so {"ok": 0} is treated like a missing "ok".
bool is_empty_value(const json* value) noexcept {
  if (value == nullptr || value->is_null()) return true;
  if (value->is_boolean()) return !value->get<bool>();
  if (value->is_number_unsigned()) return value->get<std::uint64_t>() == 0;
  if (value->is_number_integer()) return value->get<std::int64_t>() == 0;
  if (value->is_number_float()) return value->get<double>() == 0.0;
  if (value->is_string()) return value->get_ref<const std::string&>().empty();
  if (value->is_array() || value->is_object()) return value->empty();
  return false;
}

// Null both when the key is absent and when the value is not an object at all, so callers can
// chain it on untrusted input without checking the type first.
const json* member(const json& object, std::string_view key) noexcept {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// Strings come back raw, not quoted; integers come back in decimal; anything else comes back as
// its JSON text, so 1.5 gives "1.5" and true gives "true".
std::string text_form(const json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_number_unsigned()) return std::to_string(value.get<std::uint64_t>());
  if (value.is_number_integer()) return std::to_string(value.get<std::int64_t>());
  return value.dump();
}

namespace {

// Optional sign, then decimal digits only, after trimming.
std::optional<std::int64_t> parse_integer(std::string_view text, bool allow_sign) noexcept {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  // The sign is taken off here because from_chars into an unsigned value accepts neither '+' nor
  // '-'. The magnitude check below therefore also rejects "-9223372036854775808".
  bool negative = false;
  if (allow_sign && !text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  std::uint64_t magnitude = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  if (magnitude > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
  const auto v = static_cast<std::int64_t>(magnitude);
  return negative ? -v : v;
}

}  // namespace

// Normalises a size to a decimal figure with an optional '-' and no leading zeros. For example,
// 12.9 gives "12", " +007 " gives "7", "-0" gives "0", and "1e3" or "" give nothing.
std::optional<std::string> size_figure(const json& value) {
  if (value.is_number_unsigned()) return std::to_string(value.get<std::uint64_t>());
  if (value.is_number_integer()) return std::to_string(value.get<std::int64_t>());
  if (value.is_number_float()) {
    const double d = std::trunc(value.get<double>());
    if (!std::isfinite(d)) return std::nullopt;
    if (d == 0.0) return "0";  // -0.5 has the integer part 0, not "-0"
    // Exact: every double's integer part prints in full.
    char buffer[400];
    std::snprintf(buffer, sizeof buffer, "%.0f", d);
    return std::string(buffer);
  }
  if (!value.is_string()) return std::nullopt;
  std::string_view text = value.get_ref<const std::string&>();
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  for (const char c : text)
    if (c < '0' || c > '9') return std::nullopt;
  while (text.size() > 1 && text.front() == '0') text.remove_prefix(1);
  if (text == "0") negative = false;
  return (negative ? "-" : "") + std::string(text);
}

// size_figure builds strings, which may throw on allocation, so the try block keeps this noexcept.
// A figure is never empty here, so front() is valid.
std::optional<std::int64_t> size_as_integer(const json& value) noexcept {
  try {
    const std::optional<std::string> figure = size_figure(value);
    if (!figure) return std::nullopt;
    const bool negative = figure->front() == '-';
    std::uint64_t magnitude = 0;
    const char* first = figure->data() + (negative ? 1 : 0);
    const char* last = figure->data() + figure->size();
    const auto [end, ec] = std::from_chars(first, last, magnitude);
    // "99999999999999999999" overflows from_chars and gives INT64_MAX. "-9223372036854775808"
    // parses, but its magnitude exceeds max, so it gives INT64_MIN rather than overflowing the
    // negation.
    constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    // Beyond the range the sign is all that counts: no file is that large.
    if (ec == std::errc::result_out_of_range || (ec == std::errc() && magnitude > max))
      return negative ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
    if (ec != std::errc() || end != last) return std::nullopt;
    const auto v = static_cast<std::int64_t>(magnitude);
    return negative ? -v : v;
  } catch (...) {
  }
  return std::nullopt;
}

// A header value takes no sign: " 42 " gives 42, while "+42", "-1" and "4 2" give nothing.
std::optional<std::int64_t> content_length_value(std::string_view header) noexcept {
  return parse_integer(header, false);
}

// An absent or null id leaves file_id empty. An empty name (including 0 or false) becomes
// "VelquoraFile_" with the index. The size is kept as raw JSON and checked later by size_mismatch.
FileEntry read_file_entry(const json& entry, std::size_t index) {
  if (!entry.is_object()) throw std::invalid_argument("file entry " + std::to_string(index) + " is not an object");
  FileEntry out;
  if (const json* id = member(entry, "id"); id && !id->is_null()) out.file_id = text::trim_unicode(text_form(*id));
  const json* name = member(entry, "name");
  out.display_name = is_empty_value(name) ? "VelquoraFile_" + std::to_string(index) : text_form(*name);
  if (const json* size = member(entry, "sizeBytes"); size && !size->is_null()) out.expected_size = *size;
  return out;
}

// The manifest is taken by value so the files array can be moved out instead of copied. "ok" must
// be truthy, and id, token and files must be non-empty, so "files": [] means no transfer is
// offered.
std::optional<OfferedTransfer> offered_transfer(json manifest) {
  if (!manifest.is_object()) return std::nullopt;
  if (is_empty_value(member(manifest, "ok"))) return std::nullopt;
  const json* id = member(manifest, "transferId");
  const json* token = member(manifest, "transferToken");
  const auto files_at = manifest.find("files");
  // find on the non-const manifest gives a mutable pointer, which the std::move below needs.
  json* files = files_at == manifest.end() ? nullptr : &*files_at;
  if (is_empty_value(id) || is_empty_value(token) || is_empty_value(files)) return std::nullopt;
  return OfferedTransfer{text_form(*id), text_form(*token), std::move(*files)};
}

std::optional<OfferedTransfer> read_manifest(std::string_view body) {
  std::optional<json> manifest = text::try_parse_json_body(body);
  if (!manifest) return std::nullopt;
  return offered_transfer(std::move(*manifest));
}

std::string manifest_url(std::string_view base, std::string_view control_token) {
  return std::string(base) + "/file/manifest?control_token=" + text::percent_encode_strict(control_token);
}

std::string download_url(std::string_view base, std::string_view control_token, std::string_view transfer_id,
                         std::string_view transfer_token, std::string_view file_id) {
  return std::string(base) + "/file/download?control_token=" + text::percent_encode_strict(control_token) +
         "&transfer=" + text::percent_encode_strict(transfer_id) +
         "&token=" + text::percent_encode_strict(transfer_token) + "&id=" + text::percent_encode_strict(file_id);
}

std::string completion_url(std::string_view base, std::string_view control_token, std::string_view transfer_id,
                           std::string_view transfer_token) {
  return std::string(base) + "/file/complete?control_token=" + text::percent_encode_strict(control_token) +
         "&transfer=" + text::percent_encode_strict(transfer_id) +
         "&token=" + text::percent_encode_strict(transfer_token);
}

std::string url_without_query(std::string_view url) {
  return std::string(url.substr(0, url.find_first_of("?#")));
}

// Replaces each whole occurrence of url in text with its bare form, so tokens in the query never
// show in the text. The search resumes just past the inserted bare text and does not rescan it. A
// url without a query leaves the text unchanged.
std::string without_url_query(std::string text, std::string_view url) {
  if (url.empty()) return text;
  const std::string bare = url_without_query(url);
  if (bare.size() == url.size()) return text;
  for (std::size_t at = text.find(url); at != std::string::npos; at = text.find(url, at + bare.size()))
    text.replace(at, url.size(), bare);
  return text;
}

std::string progress_text(std::size_t file_index, std::size_t file_count, std::string_view display_name,
                          std::uint64_t total_written, std::optional<std::int64_t> total_size) {
  std::string text = "Downloading " + std::to_string(file_index) + "/" + std::to_string(file_count) + ": ";
  text.append(display_name);
  text += " \xE2\x80\x94 ";
  if (total_size && *total_size > 0) {
    const auto size = static_cast<std::uint64_t>(*total_size);
    std::uint64_t percent = 100;
    // A write count at or past the size shows 100%. For example, 512 of 2048 bytes gives
    // 512*100/2048 = 25.
    if (total_written < size) {
      // Exact below 2^57 bytes; beyond that the quotient is close enough.
      percent = total_written <= UINT64_MAX / 100 ? total_written * 100 / size
                                                  : static_cast<std::uint64_t>(total_written / (size / 100.0));
    }
    text += std::to_string(percent > 100 ? 100 : percent);
    text += "%";
  } else {
    // An unknown, zero or negative size shows the running byte count instead, for example "3.0
    // MB".
    text += format_bytes(static_cast<double>(total_written));
  }
  return text;
}

namespace {

// The first n characters (code points) of UTF-8 text; an invalid byte counts
// as one character.
std::string_view first_characters(std::string_view text, std::size_t n) {
  // Each lead byte is classed as 1 to 4 bytes. A sequence that runs past the end or has a byte
  // that is not 10xxxxxx counts as one byte, so the cut never reads past the text.
  std::size_t pos = 0;
  for (std::size_t count = 0; count < n && pos < text.size(); ++count) {
    const unsigned char lead = static_cast<unsigned char>(text[pos]);
    std::size_t len = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 1;
    if (pos + len > text.size()) len = 1;
    for (std::size_t k = 1; k < len; ++k)
      if ((static_cast<unsigned char>(text[pos + k]) & 0xC0) != 0x80) len = 1;
    pos += len;
  }
  return text.substr(0, pos);
}

}  // namespace

// Only the first 160 characters of the body are kept, then trimmed; a 404 with body "Not found\n"
// gives "HTTP 404: Not found".
std::string http_failure_text(int status, std::string_view body) {
  return "HTTP " + std::to_string(status) + ": " + text::trim_unicode(first_characters(body, 160));
}

// Lower-cased with ICU's root locale, so both phrases match in any letter case. Both must appear,
// in any order.
bool is_android_cancel_text(std::string_view error_text) {
  std::string lower;
  icu::UnicodeString::fromUTF8(icu::StringPiece(error_text.data(), static_cast<int32_t>(error_text.size())))
      .toLower(icu::Locale::getRoot())
      .toUTF8String(lower);
  return lower.find("http 403") != std::string::npos &&
         lower.find("invalid or expired file transfer token") != std::string::npos;
}

// Reports nothing when there is no expected size, it is not a figure, or it is negative. Otherwise
// decimal texts are compared, so an expected "0100" normalises to "100" and matches 100 written
// bytes.
std::optional<std::string> size_mismatch(const std::optional<json>& expected_size, std::uint64_t total_written) {
  if (!expected_size) return std::nullopt;
  const std::optional<std::string> expected = size_figure(*expected_size);
  if (!expected || expected->front() == '-' || *expected == std::to_string(total_written)) return std::nullopt;
  return "size mismatch: received " + std::to_string(total_written) + " bytes, expected " + *expected;
}

// Needs both status 200 and the phrase anywhere in the body; either alone is not a confirmation.
bool completion_confirmed(int status, std::string_view body) noexcept {
  return status == 200 && body.find("OK FILE TRANSFER COMPLETE") != std::string_view::npos;
}

}  // namespace velquora::transfer

namespace velquora::transfer {

// Only the first problem is reported, checked in order: empty IP, invalid IPv4, then the PIN. An
// empty IP therefore never reaches the PIN check.
std::optional<std::string> connection_fields_problem(std::string_view device_ip, std::string_view session_pin) {
  if (device_ip.empty()) return "File Transfer: Device IP is empty.";
  if (!text::is_valid_ipv4(device_ip)) return "File Transfer: Device IP is invalid.";
  if (!text::is_exactly_six_digits(session_pin)) return "File Transfer: Session PIN must be exactly 6 digits.";
  return std::nullopt;
}

}  // namespace velquora::transfer
