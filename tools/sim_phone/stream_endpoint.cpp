/*
 * Installs a "/stream" handler on port 8080 that checks the session PIN and answers with one
 * close-framed multipart reply. It then writes frames on a fixed schedule until the client goes or
 * a scripted fault ends it. The multipart parts are built once, and the script is frozen behind a
 * shared pointer. The handler captures both, together with the counters returned to the test, so
 * every connection's thread shares them. The atomic counters are read by the test while streams
 * run.
 */
#include "stream_endpoint.h"

#include <chrono>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "test_frames.h"

namespace velquora::sim {

namespace {

using Clock = std::chrono::steady_clock;
namespace tf = test_frames;

// A view over the bytes with no copy; it is valid only while the vector lives.
std::string_view as_text(const std::vector<std::uint8_t>& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Decrements the open-stream count however the handler leaves.
struct OpenStream {
  explicit OpenStream(StreamStats& s) : stats(s) { ++stats.open_streams; }
  ~OpenStream() { --stats.open_streams; }
  OpenStream(const OpenStream&) = delete;
  OpenStream& operator=(const OpenStream&) = delete;
  StreamStats& stats;
};

}  // namespace

Frames share_frames(std::vector<std::vector<std::uint8_t>> jpegs) {
  return std::make_shared<const std::vector<std::vector<std::uint8_t>>>(std::move(jpegs));
}

std::shared_ptr<StreamStats> install_stream_endpoint(SimPhone& phone, StreamScript script) {
  // An empty frame list is refused here, because the loop below takes n modulo the number of
  // parts.
  if (!script.frames || script.frames->empty()) throw std::invalid_argument("stream endpoint: no frames");
  auto stats = std::make_shared<StreamStats>();
  // Whole parts (boundary, part headers, image, line end) built once.
  auto parts = std::make_shared<std::vector<std::vector<std::uint8_t>>>();
  for (const auto& jpeg : *script.frames) tf::append_part(parts->emplace_back(), jpeg);
  auto shared_script = std::make_shared<const StreamScript>(std::move(script));

  phone.set_handler(stream_port, "/stream", [stats, parts, s = shared_script](const Request& req, Connection& c) {
    ++stats->requests;
    // A false sleep means the phone is stopping, and the handler returns without having sent
    // anything.
    if (s->reply_delay_sec > 0 && !c.sleep(s->reply_delay_sec)) return;
    // A missing pin is an empty optional, which compares unequal and is refused as well.
    if (!s->pin.empty() && req.query_value("pin") != s->pin) {
      ++stats->refused;
      c.reply(s->refusal_status, "Invalid session PIN");
      return;
    }
    // Only streams that passed the PIN check are counted as open.
    OpenStream open(*stats);
    const std::string content_type = "multipart/x-mixed-replace; boundary=" + std::string(tf::kBoundary);
    if (!c.send_head(200, {{"Content-Type", content_type}, {"Cache-Control", "no-cache"}}, Framing::close)) return;
    if (s->stray_end_marker_first && !c.write(as_text(tf::stray_end_marker()))) return;

    const auto period = s->fps > 0 ? std::chrono::duration<double>(1.0 / s->fps) : std::chrono::duration<double>(0);
    const auto begin = Clock::now();
    for (std::size_t n = 0;; ++n) {
      // Both limits are checked before frame n goes out, so close_after_frames = 3 sends frames 0
      // to 2. If both limits name the same n, the close wins.
      if (s->close_after_frames && n == *s->close_after_frames) {
        c.end();
        return;
      }
      if (s->stall_after_frames && n == *s->stall_after_frames) {
        c.hold();
        return;
      }
      if (s->fps > 0) {
        // A fixed schedule: a slow write is caught up, not added to every frame.
        const auto due = begin + std::chrono::duration_cast<Clock::duration>(period * static_cast<double>(n));
        const auto now = Clock::now();
        if (due > now && !c.sleep(std::chrono::duration<double>(due - now).count())) return;
      }
      // The frames repeat: with 2 images, position 5 sends image 1.
      const std::size_t index = n % parts->size();
      bool sent;
      if (s->damaged_frames.contains(n)) {
        // A damaged frame's part is rebuilt on each send from the original JPEG rather than taken
        // from the prebuilt parts.
        std::vector<std::uint8_t> part;
        tf::append_part(part, tf::damage_frame((*s->frames)[index]));
        sent = c.write(as_text(part));
      } else {
        sent = c.write(as_text((*parts)[index]));
      }
      // A failed write means the client is gone or the phone is stopping. frames_sent counts only
      // frames whose write succeeded.
      if (!sent) return;
      ++stats->frames_sent;
      if (s->on_frame_sent) s->on_frame_sent(n);
    }
  });
  return stats;
}

}  // namespace velquora::sim
