// Stream readers that Stop or a later Start made stale at the awkward
// moments: before their request, with frames already posted, and while
// `running` is true again. Each is held at that moment on purpose instead of
// hoping the timing lines up.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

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
using namespace std::chrono_literals;
using stream::StreamReaderThread;
using Clock = std::chrono::steady_clock;

const std::string kPin = "123456";
const std::string kPlaceholder = "Android screen will appear here";

const sim::Frames& pattern_frames() {
  static const sim::Frames frames = sim::share_frames(tf::make_jpeg_frames({360, 800}, 40));
  return frames;
}

// Holds every stream reader at the viewer's seam before its request until
// the test lets that reader go.
class ReaderGate {
 public:
  void arrive(const StreamReaderThread& reader) {
    std::unique_lock lock(mutex_);
    arrived_.push_back(&reader);
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_ || released_.contains(&reader); });
  }

  // Waits on this thread, without the event loop, until n readers have
  // arrived; returns the n-th, or none after the limit.
  const StreamReaderThread* wait_arrival(std::size_t n, std::chrono::milliseconds limit = 5s) {
    std::unique_lock lock(mutex_);
    if (!cv_.wait_for(lock, limit, [&] { return arrived_.size() >= n; })) return nullptr;
    return arrived_[n - 1];
  }

  void release(const StreamReaderThread* reader) {
    {
      std::lock_guard lock(mutex_);
      released_.insert(reader);
    }
    cv_.notify_all();
  }

  void open() {
    {
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<const StreamReaderThread*> arrived_;
  std::set<const StreamReaderThread*> released_;
  bool open_ = false;
};

class StaleReaders : public velquora::testing::PhoneViewerTest {
 protected:
  void SetUp() override {
    PhoneViewerTest::SetUp();
    if (HasFatalFailure()) return;
    hold_readers();
  }

  void TearDown() override {
    gate->open();
    PhoneViewerTest::TearDown();
  }

  // Every stream reader from now on waits at a new gate.
  void hold_readers() {
    gate = std::make_shared<ReaderGate>();
    viewer->before_stream_request = [g = gate](const StreamReaderThread& reader) { g->arrive(reader); };
  }

  void serve(sim::StreamScript script) {
    script.frames = pattern_frames();
    script.pin = kPin;
    stats = sim::install_stream_endpoint(*phone, std::move(script));
    viewer->device_ip_var.set(phone->address());
    viewer->session_pin_var.set(kPin);
  }

  // Starts a trusted stream; its reader waits at the gate.
  std::shared_ptr<StreamReaderThread> start_held(sim::StreamScript script) {
    serve(std::move(script));
    EXPECT_TRUE(start_trusted(kPin));
    auto reader = viewer->current_stream_reader();
    EXPECT_TRUE(reader);
    return reader;
  }

  std::shared_ptr<link::PinnedSession> session_field() {
    std::lock_guard lock(viewer->stream_mutex);
    return viewer->session;
  }
  std::shared_ptr<link::StreamResponse> response_field() {
    std::lock_guard lock(viewer->stream_mutex);
    return viewer->response;
  }

  std::string label(const char* option) { return app->call_str({*viewer->label_video, "cget", option}); }

  void expect_placeholder() {
    EXPECT_FALSE(viewer->current_photo);
    EXPECT_EQ(viewer->last_display_box, DisplayBox{});
    EXPECT_EQ(label("-image"), "");
    EXPECT_EQ(label("-text"), kPlaceholder);
  }

  std::shared_ptr<sim::StreamStats> stats;
  std::shared_ptr<ReaderGate> gate = std::make_shared<ReaderGate>();
};

// The request carries the PIN: a reader that went stale while its session
// was being set up must neither send it nor leave its session or response
// in the viewer's fields, whether Stop alone or Stop and a new Start came.
TEST_F(StaleReaders, ReaderMadeStaleBeforeItsRequestSendsNothingAndPublishesNothing) {
  for (const bool restart : {false, true}) {
    SCOPED_TRACE(restart ? "Stop, then Start" : "Stop");
    auto stale = start_held({.fps = 60});
    ASSERT_TRUE(stale);
    ASSERT_EQ(gate->wait_arrival(1), stale.get());

    viewer->stop();
    std::shared_ptr<StreamReaderThread> fresh;
    if (restart) {
      viewer->start();
      fresh = viewer->current_stream_reader();
      ASSERT_TRUE(fresh);
      // The new reader waits at the gate too, so the fields stay its alone to fill.
      ASSERT_EQ(gate->wait_arrival(2), fresh.get());
    }
    gate->release(stale.get());
    ASSERT_TRUE(wait_for([&] { return stale->finished.load(); }, 5000));
    pump(200);

    EXPECT_EQ(stats->requests, 0u);
    EXPECT_TRUE(phone->requests(8080, "/stream").empty()) << "the PIN went out from a stale reader";
    EXPECT_FALSE(session_field()) << "a stale reader's session was published";
    EXPECT_FALSE(response_field()) << "a stale reader's response was published";
    EXPECT_FALSE(ever_shown("Connected"));
    EXPECT_EQ(viewer->running.load(), restart);

    if (restart) {
      // The new stream then runs as usual and fills the fields itself.
      gate->release(fresh.get());
      ASSERT_TRUE(wait_for([&] { return fresh->frames_swapped >= 2; }, 10000));
      EXPECT_EQ(stats->requests, 1u);
      EXPECT_TRUE(session_field());
      EXPECT_TRUE(response_field());
      EXPECT_EQ(viewer->status_var.get(), "Connected");
      viewer->stop();
      ASSERT_TRUE(wait_for([&] { return fresh->finished.load(); }, 5000));
    } else {
      EXPECT_EQ(viewer->status_var.get(), "Stopped");
    }
    hold_readers();
    history->clear();
  }
}

// Frames a reader posted before it went stale are still in the queue when
// the main thread next runs: none of them may reach the picture.
TEST_F(StaleReaders, FramesPostedBeforeStopNeverReachThePicture) {
  for (const bool restart : {false, true}) {
    SCOPED_TRACE(restart ? "Stop, then Start" : "Stop");
    auto stale = start_held({.fps = 0});
    ASSERT_TRUE(stale);
    ASSERT_EQ(gate->wait_arrival(1), stale.get());
    gate->release(stale.get());
    ASSERT_TRUE(wait_for([&] { return stale->frames_swapped >= 2; }, 10000));

    // Without the event loop the main thread runs nothing posted. A reader
    // takes a slot at a frame's header, so once it has decoded as many
    // frames beyond those swapped as there are slots and posted them, it
    // waits for a slot before the next frame.
    const std::uint64_t swapped = stale->frames_swapped;
    const std::uint64_t dropped = stale->frames_dropped;
    const auto limit =
        Clock::now() + std::chrono::duration_cast<Clock::duration>(5s * velquora::testing::sanitizer_time_scale());
    const auto all_posted = [&] {
      return stale->frames_decoded >= swapped + stream::kMaxFramesInFlight &&
             app->queue().pending() >= static_cast<std::size_t>(stream::kMaxFramesInFlight);
    };
    while (!all_posted() && Clock::now() < limit) std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(all_posted());
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(stale->frames_decoded, swapped + stream::kMaxFramesInFlight) << "decoded a frame without a slot";
    ASSERT_EQ(stale->frames_dropped, dropped);
    ASSERT_EQ(stale->frames_in_flight(), stream::kMaxFramesInFlight);
    ASSERT_GE(app->queue().pending(), static_cast<std::size_t>(stream::kMaxFramesInFlight));

    viewer->stop();
    std::shared_ptr<StreamReaderThread> fresh;
    if (restart) {
      viewer->start();
      fresh = viewer->current_stream_reader();
      ASSERT_TRUE(fresh);
    }
    // The posted frames run now; a new reader is held before its request,
    // so whatever reaches the picture could only be the old stream's.
    ASSERT_TRUE(wait_for([&] { return stale->finished.load(); }, 5000));
    pump(200);
    EXPECT_EQ(stale->frames_swapped, swapped) << "a stale reader's frame was swapped in";
    EXPECT_EQ(stale->frames_in_flight(), 0) << "every posted frame ran or was dropped";
    expect_placeholder();
    EXPECT_EQ(viewer->running.load(), restart);

    if (restart) {
      ASSERT_EQ(gate->wait_arrival(2), fresh.get());
      gate->release(fresh.get());
      ASSERT_TRUE(wait_for([&] { return fresh->frames_swapped >= 1; }, 10000));
      EXPECT_EQ(label("-image"), viewer->current_photo.name());
      EXPECT_EQ(label("-text"), "");
      viewer->stop();
      ASSERT_TRUE(wait_for([&] { return fresh->finished.load(); }, 5000));
    }
    hold_readers();
  }
}

// Stop closes the old response, so a reader it makes stale ends whatever its
// loop checks. A Start made from inside another Start's trust question (its
// nested event loop) replaces a reader that is reading, with `running` still
// true and its response still open: only the stale mark can stop that one.
TEST_F(StaleReaders, ReaderReplacedWhileRunningStaysTrueStopsReadingAtOnce) {
  gate->open();
  serve({.fps = 60});
  // While the first Start asks whether to trust the phone, the phone gets
  // trusted and a second Start runs and streams; then the question is
  // answered. Shared and bounded, so no callback outlives what it uses.
  struct Nested {
    tk::App* app;
    std::shared_ptr<StreamReaderThread> replaced;
    bool answered = false;

    // Answers Yes once the second stream shows frames; gives up with No,
    // so the first Start always returns.
    static void answer_when_streaming(const std::shared_ptr<Nested>& n, int tries_left) {
      tk::App& a = *n->app;
      const std::string box = ".__tk__messagebox";
      if (n->replaced && n->replaced->frames_swapped >= 3 && a.exists(box + ".yes")) {
        n->answered = true;
        a.call({box + ".yes", "invoke"});
      } else if (tries_left > 0) {
        a.after(20, [n, tries_left] { answer_when_streaming(n, tries_left - 1); });
      } else if (a.exists(box + ".no")) {
        a.call({box + ".no", "invoke"});
      }
    }
  };
  auto nested = std::make_shared<Nested>(Nested{app.get(), nullptr});
  app->after(150, [this, nested] {
    trust_phone();
    viewer->start();
    nested->replaced = viewer->current_stream_reader();
    Nested::answer_when_streaming(nested, 500);
  });

  viewer->start();
  ASSERT_TRUE(nested->answered) << "the trust question was answered by the test";
  auto replaced = nested->replaced;
  ASSERT_TRUE(replaced);
  auto current = viewer->current_stream_reader();
  ASSERT_TRUE(current);
  ASSERT_NE(current, replaced);
  EXPECT_TRUE(replaced->stale);
  EXPECT_TRUE(viewer->running);

  const double scale = velquora::testing::sanitizer_time_scale();
  const auto t0 = Clock::now();
  EXPECT_TRUE(wait_for([&] { return replaced->finished.load(); }, static_cast<int>(3000 * scale)))
      << "the replaced reader reads on";
  EXPECT_LT(std::chrono::duration<double>(Clock::now() - t0).count(), 1.0 * scale);
  ASSERT_TRUE(wait_for([&] { return current->frames_swapped >= 3; }, 10000));
  EXPECT_TRUE(wait_for([&] { return stats->open_streams == 1; }, 2000)) << "the old stream's connection stays open";
  EXPECT_EQ(stats->requests, 2u);
  EXPECT_EQ(viewer->current_stream_reader(), current);
  EXPECT_EQ(viewer->status_var.get(), "Connected");
}

}  // namespace
}  // namespace velquora
