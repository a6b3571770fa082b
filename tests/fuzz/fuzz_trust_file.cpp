// The trust-file reader against any text: it never throws, yields only
// fingerprints in their stored form, and what it yields survives being
// written out and read back, with either line end.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include "link/tls_identity.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

bool stored_form(const std::string& f) {
  if (f.size() != 64) return false;
  for (const char c : f) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace link = velquora::link;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::set<std::string> found = link::parse_trusted_fingerprints(text);
  for (const std::string& f : found) check(stored_form(f));
  for (const std::string_view line_end : {"\n", "\r\n"}) {
    const std::string written = link::format_trust_file(found, line_end);
    check(link::parse_trusted_fingerprints(written) == found);
  }
  return 0;
}
