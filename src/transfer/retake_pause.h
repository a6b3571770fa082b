// How soon a transfer that failed is taken again. A phone that keeps
// offering a transfer that keeps failing (a full disk, a body always cut
// short, a read-only folder) would otherwise have it downloaded and thrown
// away again on every manifest check. After each failure in a row the pause
// doubles, from 1.5 s up to 60 s.
//
// No toolkit, no network, no lock: the caller guards it and passes the time.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace velquora::transfer {

class RetakePause {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr Clock::duration kFirstPause = std::chrono::milliseconds(1500);
  static constexpr Clock::duration kLongestPause = std::chrono::seconds(60);

  // Whether the transfer with this id and token may be taken at now. Any
  // other transfer may, and its offer forgets the failures before it.
  bool may_take(std::string_view transfer_id, std::string_view transfer_token, Clock::time_point now);
  // The transfer ended at now neither completed nor cancelled.
  void failed(std::string_view transfer_id, std::string_view transfer_token, Clock::time_point now);
  // A completed transfer, Stop or Start: the next offer is taken at once.
  void reset() noexcept;

  // The pause after this many failures in a row (from 1).
  static Clock::duration pause_after(int failures) noexcept;

 private:
  bool is_paused(std::string_view transfer_id, std::string_view transfer_token) const noexcept;

  std::string transfer_id_, transfer_token_;
  int failures_ = 0;  // 0: no transfer waits out a pause
  Clock::time_point until_{};
};

}  // namespace velquora::transfer
