/*
 * Checks CutFrameQueue, the hand-off between a receiver thread that pushes cut images with their
 * cut times and a decoder that pops them. The tests fix its rules. At most one pushed image waits
 * beside the frame last popped, and a popped frame stays readable while the next push fills
 * another buffer. The first finish sets the end status, and pop returns null once the images are
 * drained. close wakes a blocked push or pop and drops the waiting image. Buffers keep no more
 * than kKeptBytes once ordinary images follow a huge one.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "stream/cut_frame_queue.h"

namespace velquora::stream {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

// Every byte equals tag, so comparing contents shows which image arrived.
Bytes image(std::uint8_t tag, std::size_t size) {
  return Bytes(size, tag);
}

// Long enough for a push that should not wait to have come back.
constexpr auto kSettle = 100ms;

TEST(CutFrameQueue, ImagesArriveInOrderWithTheirBytesAndTimes) {
  CutFrameQueue queue;
  const auto t0 = Clock::now();
  // Sizes cycle: i=0 gives 1000, i=1 gives 2001, i=2 gives 3002, i=3 gives 1003.
  std::thread receiver([&] {
    // Sizes that shrink and grow: a reused buffer must take each image's own length.
    for (std::size_t i = 0; i < 20; ++i)
      ASSERT_TRUE(queue.push(image(static_cast<std::uint8_t>(i), (i % 3 + 1) * 1000 + i), t0 + i * 1ms));
    // An empty status is a normal end, and end_status reads back "".
    queue.finish("");
  });
  std::size_t got = 0;
  // pop returns null only once the queue is finished and drained.
  while (const CutFrameQueue::Frame* f = queue.pop()) {
    EXPECT_EQ(f->bytes, image(static_cast<std::uint8_t>(got), (got % 3 + 1) * 1000 + got)) << "image " << got;
    EXPECT_EQ(f->cut_at, t0 + got * 1ms);
    ++got;
  }
  receiver.join();
  EXPECT_EQ(got, 20u);
  EXPECT_EQ(queue.end_status(), "");
}

TEST(CutFrameQueue, AReceiverAheadByOneImageWaitsForTheDecoder) {
  CutFrameQueue queue;
  ASSERT_TRUE(queue.push(image(1, 10), Clock::now()));
  std::atomic<bool> second_in{false};
  std::thread receiver([&] {
    // This push blocks while image 1 is still waiting to be popped.
    EXPECT_TRUE(queue.push(image(2, 10), Clock::now()));
    second_in = true;
  });
  std::this_thread::sleep_for(kSettle);
  EXPECT_FALSE(second_in) << "two images waited at once";

  // Taking the first lets the second in; the first stays readable meanwhile.
  const CutFrameQueue::Frame* first = queue.pop();
  ASSERT_NE(first, nullptr);
  receiver.join();
  EXPECT_TRUE(second_in);
  // The second push has already completed, so it wrote into a different buffer than the one first
  // points to.
  EXPECT_EQ(first->bytes, image(1, 10));
  const CutFrameQueue::Frame* second = queue.pop();
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->bytes, image(2, 10));
}

TEST(CutFrameQueue, AnErrorAfterTheLastImageComesAfterIt) {
  CutFrameQueue queue;
  ASSERT_TRUE(queue.push(image(7, 3), Clock::now()));
  queue.finish("Status: Error - timed out");
  queue.finish("later");  // the first end holds
  const CutFrameQueue::Frame* last = queue.pop();
  ASSERT_NE(last, nullptr);
  EXPECT_EQ(last->bytes, image(7, 3));
  // Once the end is reached, every further pop keeps returning null.
  EXPECT_EQ(queue.pop(), nullptr);
  EXPECT_EQ(queue.pop(), nullptr);
  EXPECT_EQ(queue.end_status(), "Status: Error - timed out");
}

TEST(CutFrameQueue, CloseWakesAWaitingReceiverOrDecoderAndDropsTheWaitingImage) {
  {
    CutFrameQueue queue;
    ASSERT_TRUE(queue.push(image(1, 10), Clock::now()));
    // std::async carries the blocked push's bool back to the test.
    auto blocked = std::async(std::launch::async, [&] { return queue.push(image(2, 10), Clock::now()); });
    EXPECT_EQ(blocked.wait_for(kSettle), std::future_status::timeout);
    queue.close();
    ASSERT_EQ(blocked.wait_for(5s), std::future_status::ready);
    EXPECT_FALSE(blocked.get());
    EXPECT_EQ(queue.pop(), nullptr) << "the image waiting at the close is dropped";
    // After close, push fails at once instead of blocking.
    EXPECT_FALSE(queue.push(image(3, 10), Clock::now()));
  }
  {
    CutFrameQueue queue;
    // A pop on an empty queue blocks until close wakes it with null.
    auto waiting = std::async(std::launch::async, [&] { return queue.pop(); });
    EXPECT_EQ(waiting.wait_for(kSettle), std::future_status::timeout);
    queue.close();
    ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(waiting.get(), nullptr);
  }
}

// 24 << 20 is 24 MiB.
TEST(CutFrameQueue, OneHugeImageDoesNotKeepItsMemoryForTheSession) {
  CutFrameQueue queue;
  const auto now = Clock::now();
  // Both buffers take a huge image in turn, then ordinary ones.
  std::vector<std::size_t> kept;
  for (std::size_t size : {std::size_t{24} << 20, std::size_t{24} << 20, std::size_t{300'000}, std::size_t{300'000},
                           std::size_t{290'000}, std::size_t{280'000}}) {
    ASSERT_TRUE(queue.push(image(1, size), now));
    const CutFrameQueue::Frame* f = queue.pop();
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(f->bytes.size(), size);
    kept.push_back(f->bytes.capacity());
  }
  // While a huge image is held, its buffer has at least its full size.
  EXPECT_GE(kept[1], std::size_t{24} << 20);
  // Images 2 and 3 land in the buffers that held the huge images, and those buffers have shrunk.
  for (std::size_t i = 2; i < kept.size(); ++i) EXPECT_LE(kept[i], CutFrameQueue::kKeptBytes) << "image " << i;
  // Ordinary images no larger than the ones before reuse their buffers.
  EXPECT_EQ(kept[4], kept[2]);
  // 280,000 bytes fit within the capacity left by 300,000, so the buffer is reused as it is, the
  // same way 290,000 is on the other buffer.
  EXPECT_EQ(kept[5], kept[3]);
}

}  // namespace
}  // namespace velquora::stream
