// Fixed time limits in tests are set for a normal build. Sanitizers slow the
// code down several times over, so a limit that only guards against a wrong
// order of magnitude is multiplied by this factor instead of being loosened
// for every build.
#pragma once

#ifndef VELQUORA_TIME_SCALE
#error "VELQUORA_TIME_SCALE comes from the build (velquora_test_support)"
#endif

namespace velquora::testing {

constexpr double sanitizer_time_scale() {
  return VELQUORA_TIME_SCALE;
}

}  // namespace velquora::testing
