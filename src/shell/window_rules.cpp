#include "shell/window_rules.h"

namespace velquora {

void FullscreenStandIn::requested(bool on, Clock::time_point now) {
  asked_ = on;
  until_ = now + kGrace;
}

bool FullscreenStandIn::resolve(bool attribute, Clock::time_point now) {
  if (asked_ && (*asked_ == attribute || now >= until_)) asked_.reset();
  return asked_.value_or(attribute);
}

}  // namespace velquora
