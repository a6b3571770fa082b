/*
 * Tracks the failure streak of one transfer, known by its id and token. failed records that pair
 * on its first failure and moves until_ to now plus pause_after(failures_). may_take waits out
 * until_ only for that same pair, and any other pair resets the record. The caller passes the time
 * and serializes every call.
 */
#include "transfer/retake_pause.h"

namespace velquora::transfer {

bool RetakePause::is_paused(std::string_view transfer_id, std::string_view transfer_token) const noexcept {
  return failures_ > 0 && transfer_id == transfer_id_ && transfer_token == transfer_token_;
}

bool RetakePause::may_take(std::string_view transfer_id, std::string_view transfer_token, Clock::time_point now) {
  if (!is_paused(transfer_id, transfer_token)) {
    reset();
    return true;
  }
  return now >= until_;
}

void RetakePause::failed(std::string_view transfer_id, std::string_view transfer_token, Clock::time_point now) {
  if (!is_paused(transfer_id, transfer_token)) {
    // Copied first: a copy that fails leaves the earlier state whole.
    std::string id(transfer_id), token(transfer_token);
    transfer_id_.swap(id);
    transfer_token_.swap(token);
    failures_ = 0;
  }
  // Counting stops at the longest pause.
  if (failures_ == 0 || pause_after(failures_) < kLongestPause) ++failures_;
  until_ = now + pause_after(failures_);
}

void RetakePause::reset() noexcept {
  failures_ = 0;
  transfer_id_.clear();
  transfer_token_.clear();
}

RetakePause::Clock::duration RetakePause::pause_after(int failures) noexcept {
  Clock::duration pause = kFirstPause;
  // The pause doubles from 1.5 s, so three failures give 1.5, 3 and 6 s. At seven the doubling
  // reaches 96 s, which ends the loop and is cut to 60 s. Because of this, failures_ in failed
  // stops growing at 7 and cannot overflow.
  for (int i = 1; i < failures && pause < kLongestPause; ++i) pause *= 2;
  return pause < kLongestPause ? pause : kLongestPause;
}

}  // namespace velquora::transfer
