// Start, Stop and the stream reader on the real viewer under Tk, against the
// simulated phone's screen stream; and the point mapping over the picture.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "imaging/jpeg_decode.h"
#include "imaging/lanczos.h"
#include "imaging/rgb_image.h"
#include "link/http_client.h"
#include "phone_viewer_fixture.h"
#include "sim_phone.h"
#include "stream/frame_fit.h"
#include "stream/stream_reader.h"
#include "stream_endpoint.h"
#include "test_frames.h"
#include "time_scale.h"

namespace velquora {
namespace {

namespace tf = test_frames;
using tf::Bytes;
using namespace std::chrono_literals;
using stream::StreamReaderThread;
using Clock = std::chrono::steady_clock;

// Every simulated-phone frame in this file has this size. The fit and resample checks below depend
// on it.
constexpr tf::Resolution kFrameSize{360, 800};
// Counters run from 0 to 39. counting_from wraps at this count for streams that loop.
constexpr int kFrameCount = 40;
const std::string kPin = "123456";
// The text the video label shows whenever no picture is on it.
const std::string kPlaceholder = "Android screen will appear here";

// Built once and shared by all tests. Frame i carries counter i, so a counter read off the screen
// indexes this list directly.
const sim::Frames& pattern_frames() {
  static const sim::Frames frames = sim::share_frames(tf::make_jpeg_frames(kFrameSize, kFrameCount));
  return frames;
}

// Uses the steady clock, so changes to the wall clock don't affect the timing checks.
double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// The counters of the frames a reader swapped in, in swap order.
using Shown = std::shared_ptr<std::vector<int>>;

class StreamSession : public velquora::testing::PhoneViewerTest {
 protected:
  // Fills in the default frames and PIN only where the script leaves them empty. It keeps the
  // endpoint's stats in the member for later checks and also returns them.
  std::shared_ptr<sim::StreamStats> serve(sim::StreamScript script) {
    if (!script.frames) script.frames = pattern_frames();
    if (script.pin.empty()) script.pin = kPin;
    return stats = sim::install_stream_endpoint(*phone, std::move(script));
  }

  // Serves the script, starts a trusted stream and records its frames.
  std::shared_ptr<StreamReaderThread> start_streaming(sim::StreamScript script) {
    serve(std::move(script));
    EXPECT_TRUE(start_trusted(kPin));
    // The reader is null when Start didn't get that far. In that case shown keeps its earlier
    // value.
    auto reader = viewer->current_stream_reader();
    if (reader) shown = record(*reader);
    return reader;
  }

  // Replaces any earlier on_swapped callback on the reader. A swapped frame whose counter can't be
  // read is recorded as -1.
  static Shown record(StreamReaderThread& reader) {
    auto seen = std::make_shared<std::vector<int>>();
    reader.on_swapped = [seen](const stream::DisplayFrame& f, const StreamReaderThread::FrameTimes&) {
      seen->push_back(tf::read_counter(f.rgb, f.width, f.height).value_or(-1));
    };
    return seen;
  }

  // Polls until the reader has swapped in at least n frames, giving up after ms milliseconds (10 s
  // by default).
  bool wait_swapped(const StreamReaderThread& reader, std::uint64_t n, int ms = 10000) {
    return wait_for([&] { return reader.frames_swapped >= n; }, ms);
  }

  std::string label_text() { return cget(*viewer->label_video, "-text"); }
  std::string label_image() { return cget(*viewer->label_video, "-image"); }

  // Whether the entries, Start and Stop show the state of a running stream.
  void expect_controls(bool streaming) {
    // While a stream runs, the two entries and Start are disabled and only Stop is enabled. When
    // idle it is the other way round.
    const std::string entries = streaming ? "disabled" : "normal";
    EXPECT_EQ(cget(viewer->entry_device_ip, "-state"), entries);
    EXPECT_EQ(cget(viewer->entry_pin, "-state"), entries);
    EXPECT_EQ(cget(viewer->btn_start, "-state"), streaming ? "disabled" : "normal");
    EXPECT_EQ(cget(viewer->btn_stop, "-state"), streaming ? "normal" : "disabled");
  }

  void expect_cleared_picture() {
    EXPECT_FALSE(viewer->current_photo);
    EXPECT_EQ(viewer->last_display_box, DisplayBox{});
    ASSERT_TRUE(viewer->label_video);
    EXPECT_EQ(label_image(), "");
    EXPECT_EQ(label_text(), kPlaceholder);
  }

  // The photo image's pixels in RGB order.
  // The label shows one whole frame of the phone's, resampled (on one thread
  // here): the frame is picked by its counter.
  void expect_whole_frame_shown() {
    // The photo must have the box's image size, not the label's size. That proves the label shows
    // the resampled frame itself.
    const imaging::RgbImage pixels = photo_pixels(label_image());
    ASSERT_EQ(pixels.width, viewer->last_display_box.img_w);
    ASSERT_EQ(pixels.height, viewer->last_display_box.img_h);
    const auto counter = tf::read_counter(pixels);
    ASSERT_TRUE(counter.has_value());
    imaging::RgbImage decoded, expected;
    // The counter picks which phone frame to rebuild, since frame i carries counter i.
    ASSERT_EQ(imaging::JpegDecoder().decode((*pattern_frames())[static_cast<std::size_t>(*counter)], decoded),
              imaging::DecodeStatus::decoded);
    // The comparison below is exact. So this path and thread count must reproduce the viewer's
    // resampling pixel for pixel.
    imaging::LanczosResampler(imaging::LanczosResampler::Path::fastest, 1)
        .resize(decoded, expected, pixels.width, pixels.height);
    EXPECT_TRUE(pixels == expected) << "frame " << *counter;
  }

  // Counts every Tk image in the interpreter. It is used to check that the stream adds no more
  // than two photos.
  int image_count() { return app->call_int({"llength", app->call({"image", "names"})}); }

  // Copies a Tk photo into an RGB image. Rows are pitch bytes apart and pixels pixelSize bytes
  // apart, and offset[c] locates red, green and blue within each pixel. Any fourth channel is
  // skipped. An unknown name gives an empty image.
  imaging::RgbImage photo_pixels(const std::string& name) {
    Tk_PhotoHandle handle = Tk_FindPhoto(app->interp(), name.c_str());
    if (!handle) return {};
    Tk_PhotoImageBlock block;
    Tk_PhotoGetImage(handle, &block);
    imaging::RgbImage out(block.width, block.height);
    for (int y = 0; y < block.height; ++y) {
      // The row offset is computed in pointer-sized arithmetic rather than int.
      const unsigned char* row = block.pixelPtr + static_cast<std::ptrdiff_t>(y) * block.pitch;
      std::uint8_t* dst = out.row(y);
      for (int x = 0; x < block.width; ++x) {
        const unsigned char* p = row + static_cast<std::ptrdiff_t>(x) * block.pixelSize;
        for (int c = 0; c < 3; ++c) dst[3 * x + c] = p[block.offset[c]];
      }
    }
    return out;
  }

  // Stats from the latest serve call. shown holds the frames of the latest start_streaming.
  std::shared_ptr<sim::StreamStats> stats;
  Shown shown;
};

std::vector<int> counting_from(int first, std::size_t n) {
  std::vector<int> v(n);
  // Values wrap at kFrameCount. For example, counting_from(38, 4) gives 38, 39, 0, 1.
  for (std::size_t i = 0; i < n; ++i) v[i] = (first + static_cast<int>(i)) % kFrameCount;
  return v;
}

// ------------------------------------------------------------ Start's checks

TEST_F(StreamSession, BadInputsWarnMoveTheFocusAndReopenTheMirror) {
  // The endpoint is served so that the final checks can prove that no request reached it.
  serve({});
  const std::string ip = phone->address();
  struct Case {
    std::string ip, pin, title, message;
    bool focus_pin;
  };
  // Each case gives the inputs, the expected box title and text, and whether the PIN entry or the
  // IP entry should end up focused.
  const Case cases[] = {
      {"", kPin, "Device IP Required", "Enter the Device IP shown by the Velquora Android app.", false},
      {"  ", kPin, "Device IP Required", "Enter the Device IP shown by the Velquora Android app.", false},
      {"192.168.1", kPin, "Invalid Device IP", "Enter a valid IPv4 address, for example: 192.168.1.4", false},
      {"192.168.1.04", kPin, "Invalid Device IP", "Enter a valid IPv4 address, for example: 192.168.1.4", false},
      // Blanks around a good address pass; the PIN check comes next.
      {" " + ip + " ", "", "Session PIN Required", "Enter the 6-digit Session PIN shown by the Velquora Android app.",
       true},
      {ip, "12345", "Invalid Session PIN", "Session PIN must contain exactly 6 digits.", true},
      {ip, "1234567", "Invalid Session PIN", "Session PIN must contain exactly 6 digits.", true},
      {ip, "12 456", "Invalid Session PIN", "Session PIN must contain exactly 6 digits.", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("ip '" + c.ip + "', pin '" + c.pin + "'");
    // The mirror is closed before each case so that the check below shows the failing Start
    // reopened it.
    viewer->close_mirror_window();
    // Focus starts on the opposite entry, so the focus check proves Start moved it.
    const std::string wrong_entry = c.focus_pin ? viewer->entry_device_ip : viewer->entry_pin;
    const std::string right_entry = c.focus_pin ? viewer->entry_pin : viewer->entry_device_ip;
    app->call({"focus", wrong_entry});
    enter(c.ip, c.pin);
    const int boxes = boxes_answered();
    // The answer is queued before start, because start shows the box itself.
    answer_message_box_later("ok");
    viewer->start();
    // Each failing check shows exactly one box.
    EXPECT_EQ(boxes_answered(), boxes + 1);
    EXPECT_EQ(answered_title(), c.title);
    EXPECT_EQ(answered_message(), c.message);
    // focus -lastfor gives the widget that last had focus in the entry's toplevel.
    EXPECT_EQ(app->call_str({"focus", "-lastfor", viewer->entry_device_ip}), right_entry);
    EXPECT_FALSE(viewer->running);
    ASSERT_TRUE(viewer->label_video);
    EXPECT_TRUE(app->exists(*viewer->label_video)) << "the mirror window is open again";
  }
  EXPECT_EQ(stats->requests, 0u);
  // Port 8080 saw no connection at all, so every check failed before any network use.
  EXPECT_TRUE(phone->connections(8080).empty()) << "no check reached the phone";
  expect_controls(false);
}

TEST_F(StreamSession, DecliningTheTrustQuestionCancelsWithoutABox) {
  serve({});
  enter(phone->address(), kPin);
  answer_message_box_later("no");
  // The second answer only stops the test from hanging. The count of 1 below proves it was never
  // used.
  answer_message_box_later("ok", 1500);  // only if a second box wrongly appears
  viewer->start();
  EXPECT_TRUE(wait_for_status("TLS verification was cancelled."));
  EXPECT_EQ(answered_title(), "Verify Velquora TLS Identity");
  // The pump gives any late second box time to appear before boxes are counted.
  pump(100);
  EXPECT_EQ(boxes_answered(), 1);
  EXPECT_FALSE(viewer->running);
  EXPECT_FALSE(viewer->current_stream_reader());
  // No stream request was made after the refusal.
  EXPECT_EQ(stats->requests, 0u);
  expect_controls(false);
}

TEST_F(StreamSession, IdentityFailureShowsTheErrorBoxThenTheStatus) {
  // Nothing listens there: the certificate fetch is refused.
  enter(sim::unique_loopback_address(), kPin);
  answer_message_box_later("ok");
  viewer->start();
  EXPECT_EQ(boxes_answered(), 1);
  EXPECT_EQ(answered_title(), "Secure Connection Failed");
  const std::string lead = "Desktop Viewer could not verify the Android TLS identity.\n\n";
  // The message starts with the fixed lead. The length check after it shows the error's own text
  // follows.
  EXPECT_EQ(answered_message().substr(0, lead.size()), lead);
  EXPECT_GT(answered_message().size(), lead.size()) << "the error's text follows";
  EXPECT_TRUE(wait_for_status("TLS identity verification failed."));
  EXPECT_FALSE(viewer->running);
  expect_controls(false);
}

TEST_F(StreamSession, ApprovingTheCodeStartsTheStream) {
  serve({.fps = 30});
  enter(phone->address(), kPin);
  answer_message_box_later("yes");
  viewer->start();
  EXPECT_EQ(answered_title(), "Verify Velquora TLS Identity");
  // running is already true when start returns. The Connected status comes only later.
  EXPECT_TRUE(viewer->running);
  EXPECT_TRUE(wait_for_status("Connected"));
}

// ------------------------------------------------------------ a live stream

TEST_F(StreamSession, LiveStreamShowsEveryFrameInOrderAndStopClearsIt) {
  auto reader = start_streaming({.fps = 60});
  ASSERT_TRUE(reader);
  expect_controls(true);
  ASSERT_TRUE(wait_swapped(*reader, 12));
  EXPECT_EQ(status(), "Connected");
  // "Connected" is searched for from the "Connecting..." entry onward, so it must come after it in
  // the history.
  const auto connecting = std::find(history->begin(), history->end(), "Connecting...");
  ASSERT_NE(connecting, history->end());
  EXPECT_NE(std::find(connecting, history->end(), "Connected"), history->end());

  // Every frame, in the phone's order, none skipped.
  const std::vector<int> seen(shown->begin(), shown->begin() + 12);
  // The first twelve swaps are counters 0 to 11, with no gap and no repeat.
  EXPECT_EQ(seen, counting_from(0, 12));

  // The picture: the label shows the photo, the box fits it into the label.
  const std::string label = *viewer->label_video;
  EXPECT_EQ(label_text(), "");
  ASSERT_TRUE(viewer->current_photo);
  EXPECT_EQ(label_image(), viewer->current_photo.name());
  const int label_w = app->call_int({"winfo", "width", label});
  const int label_h = app->call_int({"winfo", "height", label});
  // The box equals what fit_frame gives for the frame size inside the label's current size.
  EXPECT_EQ(viewer->last_display_box, stream::fit_frame(kFrameSize.width, kFrameSize.height, label_w, label_h));

  // Its pixels are the phone's frame, resampled (on one thread here).
  expect_whole_frame_shown();

  // One GET with the PIN and the no-cache headers.
  const auto requests = phone->requests(8080, "/stream");
  // Exactly one request: the stream is opened once and never retried.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].query_value("pin"), kPin);
  EXPECT_EQ(requests[0].header("Cache-Control"), "no-cache");
  EXPECT_EQ(requests[0].header("Pragma"), "no-cache");
  EXPECT_EQ(requests[0].header("Connection"), "close");

  viewer->stop();
  EXPECT_FALSE(viewer->running);
  // Stop clears the picture and controls before it returns. The reader's end and the closing of
  // the phone's connection are awaited separately after that.
  expect_cleared_picture();
  expect_controls(false);
  EXPECT_TRUE(wait_for_status("Stopped"));
  EXPECT_TRUE(wait_for([&] { return reader->finished.load(); }, 2000));
  EXPECT_TRUE(wait_for([&] { return stats->open_streams == 0; }, 2000)) << "the phone saw the connection go";
}

// Rows reach a second photo while the first shows, and the label moves to
// it only once it is whole: whenever the main thread looks, the label shows
// one whole frame. The photos are two however long the stream, and go with it.
TEST_F(StreamSession, TheLabelOnlyEverShowsWholeFramesFromTwoPhotos) {
  const int images_before = image_count();
  auto reader = start_streaming({.fps = 0});
  ASSERT_TRUE(reader);
  // Checks are made after 3, 11, 19, 27, 35 and 43 swaps.
  for (std::uint64_t n = 3; n <= 43; n += 8) {
    ASSERT_TRUE(wait_swapped(*reader, n));
    SCOPED_TRACE(n);
    expect_whole_frame_shown();
    EXPECT_EQ(label_image(), viewer->current_photo.name());
    // However many frames have passed, the stream adds at most two photos.
    EXPECT_LE(image_count(), images_before + 2);
    for (const std::string* holder : {&viewer->current_photo_holder, &viewer->back_photo_holder}) {
      // A holder name may be empty. When it is set, the holder exists but is never mapped.
      if (holder->empty()) continue;
      ASSERT_TRUE(app->exists(*holder));
      EXPECT_EQ(app->call_int({"winfo", "ismapped", *holder}), 0) << "a holder label was shown";
    }
  }
  EXPECT_EQ(app->call_int({"llength", app->call({"winfo", "children", *viewer->mirror_window})}), 3)
      << "the video label and the two holders";
  viewer->stop();
  expect_cleared_picture();
  // Stop deletes both photos and the two holders, leaving only the video label in the mirror.
  EXPECT_EQ(image_count(), images_before);
  EXPECT_EQ(app->call_int({"llength", app->call({"winfo", "children", *viewer->mirror_window})}), 1);
}

TEST_F(StreamSession, RefusedRequestStopsWithTheStatusCode) {
  serve({});
  // The phone is trusted beforehand, so no question box appears. The PIN differs from the served
  // one, so the phone refuses with 403.
  trust_phone();
  enter(phone->address(), "654321");
  viewer->start();
  EXPECT_TRUE(wait_for([&] { return !viewer->running; }));
  EXPECT_TRUE(wait_for_status("Stopped - HTTP 403"));
  EXPECT_EQ(stats->refused, 1u);
  expect_controls(false);
  expect_cleared_picture();
  // ever_shown searches the whole status history, not just the latest status.
  EXPECT_FALSE(ever_shown("Connected"));
}

TEST_F(StreamSession, PhoneEndingTheStreamEndsTheSession) {
  auto reader = start_streaming({.fps = 60, .close_after_frames = 5});
  // A token is set so the test can see the stream's end give it up.
  viewer->set_control_token("granted");
  ASSERT_TRUE(wait_for([&] { return !viewer->running; }));
  EXPECT_TRUE(wait_for_status("Stopped"));
  EXPECT_EQ(reader->frames_decoded, 5u);
  // Whatever was swapped in is an unbroken run from counter 0.
  EXPECT_EQ(*shown, counting_from(0, shown->size()));
  EXPECT_TRUE(viewer->get_control_token().empty()) << "remote control is given up";
  EXPECT_FALSE(viewer->current_stream_reader());
  expect_controls(false);
  expect_cleared_picture();

  // And a new Start works as before.
  viewer->start();
  EXPECT_TRUE(viewer->running);
  ASSERT_TRUE(wait_for([&] { return !viewer->running; }, 10000));
  EXPECT_TRUE(wait_for_status("Stopped"));
  EXPECT_EQ(stats->requests, 2u);
}

TEST_F(StreamSession, SilenceEndsTheStreamWithTheTimeOutError) {
  // A one-second read timeout. The phone stalls after two frames, so the session should end within
  // 0.9 s to 5 s, with the 5 s bound scaled for sanitizer builds.
  viewer->stream_read_timeout_sec = 1.0;
  const auto began = Clock::now();
  auto reader = start_streaming({.fps = 60, .stall_after_frames = 2});
  ASSERT_TRUE(wait_for([&] { return !viewer->running; }, 8000));
  const double took = seconds_since(began);
  // The pump lets the final status reach the history before it is read.
  pump(50);
  EXPECT_TRUE(status().starts_with("Error - ")) << status();
  EXPECT_TRUE(contains(status(), "timed out")) << status();
  EXPECT_GE(took, 0.9);
  EXPECT_LT(took, 5.0 * velquora::testing::sanitizer_time_scale());
  EXPECT_EQ(reader->frames_swapped, 2u);
  expect_controls(false);
  expect_cleared_picture();
}

TEST_F(StreamSession, StopThenStartAtOnceLeavesTheNewStreamAlone) {
  auto first = start_streaming({.fps = 60});
  ASSERT_TRUE(wait_swapped(*first, 2));
  // Stop and start run back to back without pumping. The old reader's queued events arrive only
  // afterwards.
  viewer->stop();
  // Any later rise in this count would mean the old reader put a frame on screen after Stop.
  const std::uint64_t swapped_at_stop = first->frames_swapped;
  viewer->start();
  auto second = viewer->current_stream_reader();
  ASSERT_TRUE(second);
  ASSERT_NE(second, first);
  auto second_shown = record(*second);

  // The first reader's end, and anything it still had in flight, arrive now.
  ASSERT_TRUE(wait_for([&] { return first->finished.load(); }, 5000));
  ASSERT_TRUE(wait_swapped(*second, 5));
  pump(200);
  EXPECT_EQ(first->frames_swapped, swapped_at_stop) << "a stale reader showed a frame";
  EXPECT_TRUE(viewer->running);
  EXPECT_EQ(viewer->current_stream_reader(), second);
  expect_controls(true);
  EXPECT_EQ(status(), "Connected");
  // Stop's own messages, then the new stream's, and nothing from the old reader.
  const auto restart = std::find(history->rbegin(), history->rend(), "Connecting...");
  ASSERT_NE(restart, history->rend());
  EXPECT_EQ(*std::next(restart), "Stopped");
  for (auto it = history->rbegin(); it != restart; ++it) {
    EXPECT_FALSE(it->starts_with("Stopped") || it->starts_with("Error")) << *it;
  }
  EXPECT_TRUE(viewer->current_photo);
  EXPECT_EQ(stats->requests, 2u);
}

TEST_F(StreamSession, StopEndsABlockedConnectOrReadAtOnce) {
  struct Case {
    const char* what;
    sim::StreamScript script;
    bool frames_first;
  };
  // Two ways for the reader to be blocked: waiting on a reply held back 4 s, or waiting on a body
  // that stalls after one frame.
  const Case cases[] = {
      {"reply delayed", {.reply_delay_sec = 4}, false},
      {"body stalled", {.fps = 60, .stall_after_frames = 1}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto reader = start_streaming(c.script);
    if (c.frames_first) {
      ASSERT_TRUE(wait_swapped(*reader, 1));
    } else {
      // For the delayed reply there are no frames to wait for, so the test waits until the phone
      // has the request.
      ASSERT_TRUE(wait_for([&] { return stats->requests == 1; }));
    }
    pump(200);  // the reader is blocked now, waiting with a 10 s read time-out
    // Statuses are checked only from this point, that is, after Stop.
    const std::size_t stopped_at = history->size();
    viewer->stop();
    const auto stopped = Clock::now();
    ASSERT_TRUE(wait_for([&] { return reader->finished.load(); }, 3000));
    // The reader ends within about a second, far sooner than the delay or the read timeout.
    EXPECT_LT(seconds_since(stopped), 1.0 * velquora::testing::sanitizer_time_scale());
    pump(300);
    EXPECT_EQ(status(), "Stopped");
    EXPECT_FALSE(ever_shown("Connected", stopped_at));
    for (const std::string& s : statuses_from(stopped_at)) EXPECT_FALSE(s.starts_with("Error")) << s;
    if (!c.frames_first) {
      // A reply that never came means the session never showed Connected at all.
      EXPECT_FALSE(ever_shown("Connected"));
    }
    expect_controls(false);
  }
}

TEST_F(StreamSession, ClosedMirrorDropsFramesUntilItIsOpenAgain) {
  auto reader = start_streaming({.fps = 60});
  ASSERT_TRUE(wait_swapped(*reader, 2));
  viewer->close_mirror_window();
  const std::uint64_t dropped = reader->frames_dropped;
  // With the mirror closed, decoded frames are counted as dropped instead of swapped in.
  ASSERT_TRUE(wait_for([&] { return reader->frames_dropped >= dropped + 5; }));
  const std::uint64_t swapped = reader->frames_swapped;
  pump(100);
  EXPECT_EQ(reader->frames_swapped, swapped);
  EXPECT_TRUE(viewer->running);
  EXPECT_EQ(viewer->last_display_box, DisplayBox{});

  // Start is refused and touches nothing, not even the closed mirror.
  viewer->start();
  EXPECT_TRUE(wait_for_status("Stream is already running."));
  // This refusal doesn't reopen the mirror, unlike the failing input checks.
  EXPECT_FALSE(viewer->label_video);
  EXPECT_EQ(viewer->current_stream_reader(), reader);
  EXPECT_EQ(stats->requests, 1u);

  // Reopening the mirror brings back swapping onto the new label, and the box is filled in again.
  viewer->create_mirror_window();
  ASSERT_TRUE(wait_swapped(*reader, swapped + 3));
  EXPECT_EQ(label_image(), viewer->current_photo.name());
  EXPECT_EQ(label_text(), "");
  EXPECT_NE(viewer->last_display_box, DisplayBox{});
  expect_controls(true);
}

// The close box during a stream: the reader's read ends at once, its end
// handling never runs and both windows go.
TEST_F(StreamSession, ClosingTheControllerDuringAStreamRunsNoEndHandling) {
  auto reader = start_streaming({.fps = 60});
  ASSERT_TRUE(wait_swapped(*reader, 2));
  const std::string mirror = *viewer->mirror_window;
  const auto t0 = Clock::now();
  // Closing the controller removes the mirror and the root window at once. running is already
  // false when the call returns.
  viewer->on_close();
  EXPECT_FALSE(viewer->running);
  EXPECT_FALSE(app->exists(mirror));
  EXPECT_FALSE(app->exists("."));
  const std::size_t shown_before = history->size();
  // The reader ends without the event loop: its response was closed.
  EXPECT_TRUE(viewer->workers.wait_idle(2s));
  EXPECT_LT(seconds_since(t0), 1.0 * velquora::testing::sanitizer_time_scale());
  pump(200);
  // The pump would deliver any status still queued. The count must not change.
  EXPECT_EQ(history->size(), shown_before) << "no status may follow the shutdown";
}

TEST_F(StreamSession, DamagedFramesAndStrayMarkersCostOnlyThemselves) {
  struct Case {
    const char* what;
    sim::StreamScript script;
    std::vector<int> expected;
  };
  const Case cases[] = {
      {"damaged third frame", {.fps = 60, .damaged_frames = {2}}, {0, 1, 3, 4, 5, 6}},
      {"stray end marker first", {.fps = 60, .stray_end_marker_first = true}, {0, 1, 2, 3, 4, 5}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto reader = start_streaming(c.script);
    ASSERT_TRUE(wait_swapped(*reader, c.expected.size()));
    EXPECT_EQ(std::vector<int>(shown->begin(), shown->begin() + static_cast<std::ptrdiff_t>(c.expected.size())),
              c.expected);
    // The undecodable count equals the number of damaged frames: one in the first case and none in
    // the second.
    EXPECT_EQ(reader->frames_undecodable, c.script.damaged_frames.size());
    EXPECT_TRUE(viewer->running);
    // Each case ends its stream so that the next one starts afresh.
    viewer->stop();
    ASSERT_TRUE(wait_for([&] { return reader->finished.load(); }));
  }
}

// Standard error of the process, caught in a file while the object lives.
class CaughtStderr {
 public:
  // stdio is flushed first so that earlier output goes to the old stderr. If the file can't be
  // opened, stderr is left as it was.
  explicit CaughtStderr(const std::filesystem::path& file) : path_(file) {
    std::fflush(stderr);
    saved_ = dup(2);
    const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd >= 0) {
      dup2(fd, 2);
      close(fd);
    }
  }
  ~CaughtStderr() { release(); }
  CaughtStderr(const CaughtStderr&) = delete;
  CaughtStderr& operator=(const CaughtStderr&) = delete;

  // stderr is restored before reading so that everything flushed so far is in the file.
  std::string text() {
    release();
    std::ifstream in(path_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

 private:
  // Flushes, puts back the saved descriptor and marks it gone. A second call, for example from the
  // destructor after text, does nothing.
  void release() {
    if (saved_ < 0) return;
    std::fflush(stderr);
    dup2(saved_, 2);
    close(saved_);
    saved_ = -1;
  }
  std::filesystem::path path_;
  int saved_ = -1;
};

// The peak resident size in KiB. atoll skips the blanks after the field name and stops at the
// unit. It returns -1 if the field is missing.
long long peak_rss_kib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::atoll(line.c_str() + 6);
  return -1;
}

// A phone that sends, between good frames, frames that pose as other
// formats, claim a huge size, or are damaged: the bad ones go without a
// word or a large allocation, a damaged one that still decodes shows, and
// every good frame after them shows in order.
TEST_F(StreamSession, HostileAndDamagedFramesAreDroppedQuietlyAndTheRestShow) {
  const auto& good = *pattern_frames();
  Bytes warned = good[4];  // entropy bytes changed well below the counter blocks
  // Bytes are flipped over 16 places starting three quarters into the frame. Any byte that is
  // 0xFF, follows 0xFF or would become 0xFF is skipped, so no marker is made or broken and the
  // frame still decodes.
  for (std::size_t i = warned.size() * 3 / 4; i < warned.size() * 3 / 4 + 16; ++i)
    if (warned[i] != 0xFF && warned[i - 1] != 0xFF && (warned[i] ^ 0x5A) != 0xFF) warned[i] ^= 0x5A;
  // A 16x16 frame that is later given a much larger claimed size.
  const Bytes tiny = tf::encode_jpeg(tf::render_pattern({16, 16}, 0));
  // Eleven frames: six decode (good 0 to 3, the altered 4, and 5) and five don't. The five are two
  // foreign formats, two false sizes and one truncated frame. The counts checked below match this.
  const std::vector<Bytes> sent = {
      good[0],
      tf::foreign_format_frame("DICM", 128),
      good[1],
      tf::foreign_format_frame("DTED", 140),
      tf::with_claimed_size(tiny, 20000, 20000),
      good[2],
      tf::with_claimed_size(tiny, 32768, 32768),
      tf::truncated_frame(good[3], 200),
      good[3],
      warned,
      good[5],
  };
  velquora::testing::TempDir dir;
  // Resets the process's peak resident size, so the difference below measures only this stream.
  std::ofstream("/proc/self/clear_refs") << "5";
  const long long peak_before = peak_rss_kib();
  CaughtStderr caught(dir.path() / "stderr");

  // The phone closes after sending the list once.
  auto reader = start_streaming({.frames = sim::share_frames(sent), .fps = 60, .close_after_frames = sent.size()});
  ASSERT_TRUE(reader);
  ASSERT_TRUE(wait_for([&] { return !viewer->running; }, 10000)) << "the phone ends the stream after one pass";
  EXPECT_EQ(caught.text(), "") << "decoding printed something";
  // The peak may grow by less than 256 MiB, the bound being given in KiB.
  EXPECT_LT(peak_rss_kib() - peak_before, 256 * 1024) << "KiB more at the peak";

  EXPECT_EQ(*shown, (std::vector<int>{0, 1, 2, 3, 4, 5}));
  EXPECT_EQ(reader->frames_decoded, 6u);
  EXPECT_EQ(reader->frames_undecodable, 5u);
  EXPECT_TRUE(wait_for_status("Stopped")) << "the stream ended normally, not with an error";
}

TEST_F(StreamSession, BusyMainThreadHoldsTheReaderBackInsteadOfQueueingFrames) {
  auto reader = start_streaming({.fps = 0});
  ASSERT_TRUE(wait_swapped(*reader, 3));

  // The main thread does not pump for a while: the reader fills its slots
  // and waits; nothing piles up in the queue. A frame in flight may have one
  // hand-over of early rows waiting besides its swap.
  std::this_thread::sleep_for(1500ms);
  const std::uint64_t sent_during_pause = stats->frames_sent;
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(reader->frames_in_flight(), stream::kMaxFramesInFlight);
  // Each slot may hold a swap plus one early-rows hand-over, plus two events of slack.
  EXPECT_LE(app->queue().pending(), static_cast<std::size_t>(2 * stream::kMaxFramesInFlight) + 2);
  EXPECT_LE(reader->frames_decoded - reader->frames_swapped,
            static_cast<std::uint64_t>(stream::kMaxFramesInFlight) + 1);
  EXPECT_EQ(stats->frames_sent, sent_during_pause) << "the phone is held back through TCP";

  // Going on: no frame was skipped.
  const std::uint64_t before = reader->frames_swapped;
  // When pumping resumes, swaps go on with no counter skipped.
  ASSERT_TRUE(wait_swapped(*reader, before + 10));
  EXPECT_LE(reader->peak_frames_in_flight, stream::kMaxFramesInFlight);
  EXPECT_EQ(*shown, counting_from(0, shown->size()));

  // A reader waiting for a slot ends promptly when the stream stops.
  std::this_thread::sleep_for(500ms);
  viewer->stop();
  const auto stopped = Clock::now();
  const double scale = velquora::testing::sanitizer_time_scale();
  while (!reader->finished && seconds_since(stopped) < 3 * scale) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(reader->finished);
  EXPECT_LT(seconds_since(stopped), 1.0 * scale);
}

// ------------------------------------------------------------ point mapping

using PointMapping = velquora::testing::ViewerTest;

TEST_F(PointMapping, RatiosFollowTheDisplayBox) {
  // The picture spans x 59 to 340 and y 0 to 500, both edges included. For example, x = 340 maps
  // to (340 - 59) / 281 = 1.0.
  viewer->last_display_box = DisplayBox{59, 0, 281, 500};
  struct Case {
    int x, y;
    std::optional<ScreenRatio> inside, clamped;
  };
  // One pixel left of the box gives no ratio but clamps to the edge. Far-off points clamp to the
  // corner.
  const Case cases[] = {
      {59, 250, ScreenRatio{0.0, 0.5}, ScreenRatio{0.0, 0.5}}, {340, 500, ScreenRatio{1.0, 1.0}, ScreenRatio{1.0, 1.0}},
      {58, 250, std::nullopt, ScreenRatio{0.0, 0.5}},          {341, 0, std::nullopt, ScreenRatio{1.0, 0.0}},
      {-400, -30, std::nullopt, ScreenRatio{0.0, 0.0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.x) + "," + std::to_string(c.y));
    EXPECT_EQ(viewer->event_to_ratio(c.x, c.y), c.inside);
    EXPECT_EQ(viewer->event_to_ratio_clamped(c.x, c.y), c.clamped);
  }
  // An empty box maps nothing, clamped or not.
  viewer->last_display_box = DisplayBox{};
  EXPECT_EQ(viewer->event_to_ratio(10, 10), std::nullopt);
  EXPECT_EQ(viewer->event_to_ratio_clamped(10, 10), std::nullopt);
}

TEST_F(PointMapping, EventsMapThroughTheLabelsScreenPosition) {
  // The label must be mapped before its root position means anything. The pump lets the geometry
  // settle.
  ASSERT_TRUE(wait_for([&] { return app->call_int({"winfo", "ismapped", *viewer->label_video}) == 1; }));
  pump(100);
  const int root_x = app->call_int({"winfo", "rootx", *viewer->label_video});
  const int root_y = app->call_int({"winfo", "rooty", *viewer->label_video});
  tk::Event e;
  e.x = 5;
  e.y = 7;
  e.x_root = root_x + 100;
  e.y_root = root_y - 20;  // above the label: negative label coordinates
  // While the label exists, the event's root position minus the label's root position is used, and
  // it can be negative. Once the mirror is closed, the event's own x and y are used.
  EXPECT_EQ(viewer->event_to_video_coords(e), std::make_pair(100, -20));
  viewer->close_mirror_window();
  EXPECT_EQ(viewer->event_to_video_coords(e), std::make_pair(5, 7));
}

}  // namespace
}  // namespace velquora
