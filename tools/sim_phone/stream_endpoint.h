// The simulated phone's screen stream: "/stream" on port 8080, one endless
// multipart reply of JPEG frames, with the faults a real phone and network
// produce on demand.
//
//   auto stats = install_stream_endpoint(phone, StreamScript{
//       .pin = "123456", .frames = share_frames(make_jpeg_frames(...)), .fps = 30});
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "sim_phone.h"

namespace velquora::sim {

using Frames = std::shared_ptr<const std::vector<std::vector<std::uint8_t>>>;

// Frames to stream, shared between connections without copies.
Frames share_frames(std::vector<std::vector<std::uint8_t>> jpegs);

struct StreamScript {
  // The Session PIN that the query `pin` must carry; empty accepts any.
  std::string pin{};
  // The reply to a wrong or missing PIN.
  int refusal_status = 403;
  // The JPEG images, sent in order and then again from the first.
  Frames frames{};
  // Frames per second; 0 sends as fast as the connection takes them.
  double fps = 30;
  // A pause before the reply's head (a phone slow to answer).
  double reply_delay_sec = 0;
  // After this many frames the phone ends the stream and closes the
  // connection.
  std::optional<std::size_t> close_after_frames{};
  // After this many frames the phone falls silent but keeps the connection.
  std::optional<std::size_t> stall_after_frames{};
  // Positions in the stream (from 0) whose image is sent damaged: it still
  // cuts as one image but does not decode.
  std::set<std::size_t> damaged_frames{};
  // An end-of-image marker with noise ahead of the first part.
  bool stray_end_marker_first = false;
  // Called on the connection's thread once the last byte of the frame at
  // that position has been handed to the socket.
  std::function<void(std::size_t position)> on_frame_sent{};
};

struct StreamStats {
  std::atomic<std::uint64_t> requests{0};
  std::atomic<std::uint64_t> refused{0};
  std::atomic<std::uint64_t> frames_sent{0};
  std::atomic<int> open_streams{0};
};

// Serves "/stream" on the phone's port 8080 by the script; returns the
// endpoint's counters. Replaces an earlier stream endpoint.
std::shared_ptr<StreamStats> install_stream_endpoint(SimPhone& phone, StreamScript script);

}  // namespace velquora::sim
