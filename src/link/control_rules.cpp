#include "link/control_rules.h"

#include "link/connection_inputs.h"

namespace velquora::link {

std::string control_base(std::string_view control_url) {
  std::string base = trim_unicode(control_url);
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

}  // namespace velquora::link
