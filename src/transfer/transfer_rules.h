// Rules of the file transfer that need neither the toolkit nor the network:
// the manifest's values, the request URLs, the texts of progress and
// failures, and the phone's cancel reply.
#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace velquora::transfer {

// An empty value: missing (nullptr), null, false, a number equal to 0, an
// empty string, an empty array or an empty object.
bool is_empty_value(const nlohmann::json* value) noexcept;

// The member key of object, or nullptr when object is not an object or has
// no such key.
const nlohmann::json* member(const nlohmann::json& object, std::string_view key) noexcept;

// The text form of a value that is sent back or compared: a string
// unchanged, an integer in decimal (with "-" when negative). The phone sends
// nothing else; any other value is taken in its compact JSON text ("true",
// "4.5", "[1]") so that it still compares and travels as one fixed text.
std::string text_form(const nlohmann::json& value);

// A size's integer part in decimal, exactly and however large: an integer as
// it is, a fractional number's integer part, a text holding a decimal
// integer (blanks around and a sign allowed; leading zeros dropped); "-"
// only before a value below 0. None for anything else.
std::optional<std::string> size_figure(const nlohmann::json& value);
// The same as an integer; a figure beyond the 64-bit range gives the largest
// (or, below 0, the smallest) value, which no byte count reaches.
std::optional<std::int64_t> size_as_integer(const nlohmann::json& value) noexcept;
// A "Content-Length" header value as an integer (decimal digits, blanks
// around allowed); none when it is not one.
std::optional<std::int64_t> content_length_value(std::string_view header) noexcept;

// One entry of the manifest's files, as the download step uses it.
struct FileEntry {
  std::string file_id;                          // text form of id, trimmed; empty when missing
  std::string display_name;                     // text form of name, or "VelquoraFile_<index>"
  std::optional<nlohmann::json> expected_size;  // sizeBytes unless missing or null
};
// Reads entry number index (1-based). Throws std::invalid_argument when the
// entry is not a JSON object.
FileEntry read_file_entry(const nlohmann::json& entry, std::size_t index);

// A transfer waiting in a manifest reply's JSON: ok not empty, and
// transferId, transferToken and files all not empty. files is moved out of
// the manifest: an album's list is large and is not copied.
struct OfferedTransfer {
  std::string transfer_id;     // text form
  std::string transfer_token;  // text form
  nlohmann::json files;
};
std::optional<OfferedTransfer> offered_transfer(nlohmann::json manifest);

// The longest manifest reply that is read: room for an album of 100,000
// files with names of 255 bytes. Every other control reply keeps the
// control port's own limit.
inline constexpr std::size_t kManifestReplyLimit = std::size_t{40} << 20;

// The transfer a manifest reply's body offers: none when the body is not
// JSON, nests deeper than text::kJsonDepthLimit, or offers nothing.
std::optional<OfferedTransfer> read_manifest(std::string_view body);

// The three request URLs; every query value strictly percent-encoded.
std::string manifest_url(std::string_view base, std::string_view control_token);
std::string download_url(std::string_view base, std::string_view control_token, std::string_view transfer_id,
                         std::string_view transfer_token, std::string_view file_id);
std::string completion_url(std::string_view base, std::string_view control_token, std::string_view transfer_id,
                           std::string_view transfer_token);

// The URL as error texts may show it: scheme, host, port and path, without
// the query (which carries the tokens).
std::string url_without_query(std::string_view url);
// text with every occurrence of url replaced by url_without_query(url).
std::string without_url_query(std::string text, std::string_view url);

// "Downloading i/n: name — p%" while total_size is above 0 (p at most
// 100), else "Downloading i/n: name — <format_bytes(total_written)>".
std::string progress_text(std::size_t file_index, std::size_t file_count, std::string_view display_name,
                          std::uint64_t total_written, std::optional<std::int64_t> total_size);

// "HTTP <status>: <body>", body = the first 160 characters of the reply's
// text, then trimmed.
std::string http_failure_text(int status, std::string_view body);

// An error text that says the phone's user cancelled the transfer: lower
// case, it holds both "http 403" and "invalid or expired file transfer
// token".
bool is_android_cancel_text(std::string_view error_text);

// "size mismatch: received <written> bytes, expected <expected>", or none
// when the sizes agree or no size was given to test.
std::optional<std::string> size_mismatch(const std::optional<nlohmann::json>& expected_size,
                                         std::uint64_t total_written);

// The completion reply confirms the transfer.
bool completion_confirmed(int status, std::string_view body) noexcept;

}  // namespace velquora::transfer

namespace velquora::transfer {

// The file monitor's test of the two connection fields (already trimmed):
// the message to report, or none when both are valid.
std::optional<std::string> connection_fields_problem(std::string_view device_ip, std::string_view session_pin);

}  // namespace velquora::transfer
