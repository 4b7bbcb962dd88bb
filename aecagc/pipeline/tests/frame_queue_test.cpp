// Frame queue: re-blocking, the three full-queue policies, a blocked producer woken by a consumer
// thread, index wrap-around, reset and creation failures.
#include "pipeline/frame_queue.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "counting_alloc.h"

namespace {

// Samples of 2 channels x 16 bit (4 bytes); sample i carries the values (i, ~i) so that any
// misplaced or repeated sample shows.
const uint16_t kSampleBytes = 4;

std::vector<uint16_t> samples(uint32_t from, uint32_t n) {
  std::vector<uint16_t> v(2 * n);
  for (uint32_t i = 0; i < n; i++) {
    v[2 * i] = static_cast<uint16_t>(from + i);
    v[2 * i + 1] = static_cast<uint16_t>(~(from + i));
  }
  return v;
}

struct Queue {
  frame_queue *q;
  uint16_t frameLen;
  Queue(uint8_t log2, uint16_t len, int8_t overwrite, int8_t blocking)
      : q(frame_queue_new(log2, len, kSampleBytes, overwrite, blocking)), frameLen(len) {}
  ~Queue() { frame_queue_delete(q); }
  int16_t push(uint32_t from, uint16_t n) {
    std::vector<uint16_t> v = samples(from, n);
    return frame_queue_push(q, v.data(), n);
  }
  // pops one frame and checks that it holds samples first..first+frameLen-1
  ::testing::AssertionResult popIs(uint32_t first) {
    std::vector<uint16_t> got(2 * frameLen, 0xDEAD);
    if (frame_queue_pop(q, got.data()) != 0) return ::testing::AssertionFailure() << "no frame";
    if (got != samples(first, frameLen)) {
      return ::testing::AssertionFailure() << "frame starts at sample " << got[0] << ", expected " << first;
    }
    return ::testing::AssertionSuccess();
  }
  int popEmpty() {
    std::vector<uint16_t> got(2 * frameLen, 0xBEEF);
    int r = frame_queue_pop(q, got.data());
    return (r == -1 && got[0] == 0xBEEF) ? -1 : r;  // -1 only when dst stayed untouched
  }
};

// Verifies re-blocking: a new queue is empty, one frame of samples makes one frame, and frameLen + k
// samples leave k samples that a later push completes into the second frame. An empty push, even
// one without a source, takes nothing and reads nothing.
TEST(FrameQueue, ReblocksPushesIntoWholeFrames) {
  Queue f(4, 160, 0, 0);
  ASSERT_NE(f.q, nullptr);
  EXPECT_EQ(f.popEmpty(), -1);
  EXPECT_EQ(frame_queue_push(f.q, nullptr, 0), 0);
  EXPECT_EQ(f.q->remain, 160);
  EXPECT_EQ(f.push(0, 160), 160);
  EXPECT_TRUE(f.popIs(0));
  EXPECT_EQ(f.popEmpty(), -1);
  EXPECT_EQ(f.push(160, 160 + 37), 160 + 37);
  EXPECT_TRUE(f.popIs(160));
  EXPECT_EQ(f.popEmpty(), -1) << "the partial slot is not a frame";
  EXPECT_EQ(f.push(160 + 197, 160 - 37), 160 - 37);
  EXPECT_TRUE(f.popIs(320));
  EXPECT_EQ(f.popEmpty(), -1);
}

// Verifies the re-blocking of 512-sample pushes into 160-sample frames: 3, 3, 3, 3, 4 frames per
// push, every frame continuing the stream.
TEST(FrameQueue, FiveHundredTwelveIntoOneSixtyGivesThreeThreeThreeThreeFour) {
  Queue f(4, 160, 0, 1);
  ASSERT_NE(f.q, nullptr);
  const int expected[] = {3, 3, 3, 3, 4, 3, 3, 3, 3, 4};
  uint32_t pushed = 0, popped = 0;
  for (int count : expected) {
    ASSERT_EQ(f.push(pushed, 512), 512);
    pushed += 512;
    int frames = 0;
    while (f.popIs(popped)) {
      popped += 160;
      frames++;
    }
    EXPECT_EQ(frames, count) << "after " << pushed << " samples";
  }
}

// Verifies the full-queue policies with 16 slots: overwrite drops the oldest frame, refuse takes
// nothing (or only what fits before the queue fills).
TEST(FrameQueue, FullQueueOverwritesOrRefuses) {
  Queue ow(4, 8, 1, 0);
  for (uint32_t i = 0; i < 16; i++) ASSERT_EQ(ow.push(8 * i, 8), 8);
  EXPECT_EQ(ow.push(8 * 16, 8), 8);
  for (uint32_t i = 1; i <= 16; i++) EXPECT_TRUE(ow.popIs(8 * i)) << "frame " << i;
  EXPECT_EQ(ow.popEmpty(), -1);

  Queue rf(4, 8, 0, 0);
  for (uint32_t i = 0; i < 16; i++) ASSERT_EQ(rf.push(8 * i, 8), 8);
  EXPECT_EQ(rf.push(1000, 3), 0);
  EXPECT_TRUE(rf.popIs(0));
  EXPECT_EQ(rf.push(8 * 16, 16), 8) << "fills the freed slot, then refuses the rest";
  for (uint32_t i = 1; i <= 16; i++) EXPECT_TRUE(rf.popIs(8 * i)) << "frame " << i;
  EXPECT_EQ(rf.popEmpty(), -1);
}

// Verifies that an overwriting push and a pop look at the queue again once they hold the data
// lock. A producer that found the queue full while the consumer emptied it keeps its frame (a drop
// then would move readIdx past writeIdx and lose it); a consumer that found the only frame of a
// one-slot queue that the producer then dropped gets -1, not the dropped slot. The test holds the
// lock to stop each thread between its test and its lock, and moves readIdx there as the other
// side does under that lock. The pause only orders the threads: one that comes late finds the
// final state and must give the same result.
TEST(FrameQueue, OverwriteAndPopTestTheQueueAgainUnderTheLock) {
  Queue f(2, 4, 1, 0);
  for (uint32_t i = 0; i < 4; i++) ASSERT_EQ(f.push(4 * i, 4), 4);
  pthread_mutex_lock(&f.q->dataLock);
  std::thread producer([&] { f.push(100, 4); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  f.q->readIdx.store(f.q->writeIdx.load());  // the consumer's four pops: empty
  pthread_mutex_unlock(&f.q->dataLock);
  producer.join();
  EXPECT_TRUE(f.popIs(100)) << "the frame pushed into the emptied queue";
  EXPECT_EQ(f.popEmpty(), -1);

  Queue one(0, 4, 1, 0);
  ASSERT_EQ(one.push(0, 4), 4);
  pthread_mutex_lock(&one.q->dataLock);
  int got = 0;
  std::thread consumer([&] { got = one.popEmpty(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  one.q->readIdx.store(1);  // the producer's drop of the one frame: empty
  pthread_mutex_unlock(&one.q->dataLock);
  consumer.join();
  EXPECT_EQ(got, -1);
  EXPECT_EQ(one.q->readIdx.load(), one.q->writeIdx.load()) << "still empty";
}

// Verifies that a blocking push into a full queue waits until another thread pops, and that a
// producer running ahead of a consumer thread loses no frame. A broken wait hangs this test.
TEST(FrameQueue, BlockingPushWaitsForAConsumerThread) {
  Queue f(4, 8, 0, 1);
  for (uint32_t i = 0; i < 16; i++) ASSERT_EQ(f.push(8 * i, 8), 8);
  std::atomic<int> taken{-1};
  std::thread producer([&] { taken = f.push(8 * 16, 8); });
  EXPECT_TRUE(f.popIs(0));
  producer.join();
  EXPECT_EQ(taken.load(), 8);
  for (uint32_t i = 1; i <= 16; i++) EXPECT_TRUE(f.popIs(8 * i)) << "frame " << i;

  // a stream of 200 frames pushed in 13-sample pieces through 16 slots by a second thread
  const uint32_t total = 200 * 8;
  std::thread feeder([&] {
    for (uint32_t s = 0; s < total; s += 13) {
      uint16_t n = static_cast<uint16_t>(total - s < 13 ? total - s : 13);
      f.push(1000 + s, n);
    }
  });
  uint32_t next = 1000;
  while (next < 1000 + total) {
    std::vector<uint16_t> got(16);
    if (frame_queue_pop(f.q, got.data()) != 0) {
      std::this_thread::yield();
      continue;
    }
    ASSERT_EQ(got, samples(next, 8)) << "frame at sample " << next;
    next += 8;
  }
  feeder.join();
  EXPECT_EQ(f.popEmpty(), -1);
}

// Verifies that after 2 x slotCount frames through the queue both indices are back at 0 and it
// behaves as new; frames pushed across the wrap keep their order.
TEST(FrameQueue, IndicesWrapAround) {
  Queue f(2, 5, 0, 0);
  for (uint32_t i = 0; i < 8; i++) {
    ASSERT_EQ(f.push(5 * i, 5), 5);
    ASSERT_TRUE(f.popIs(5 * i));
  }
  EXPECT_EQ(f.q->readIdx.load(), 0);
  EXPECT_EQ(f.q->writeIdx.load(), 0);
  for (uint32_t i = 0; i < 4; i++) ASSERT_EQ(f.push(100 + 5 * i, 5), 5);
  EXPECT_EQ(f.push(0, 1), 0) << "four slots hold four frames: full";
  for (uint32_t i = 0; i < 4; i++) EXPECT_TRUE(f.popIs(100 + 5 * i));
}

// Verifies that reset drops complete frames and the partial slot: the next frame starts with the
// first sample pushed after the reset.
TEST(FrameQueue, ResetDropsFramesAndThePartialSlot) {
  Queue f(4, 10, 0, 0);
  ASSERT_EQ(f.push(0, 27), 27);
  frame_queue_reset(f.q);
  EXPECT_EQ(f.popEmpty(), -1);
  ASSERT_EQ(f.push(500, 10), 10);
  EXPECT_TRUE(f.popIs(500));
  frame_queue_reset(f.q);
  frame_queue_reset(f.q);  // a second reset does no harm
  EXPECT_EQ(f.popEmpty(), -1);
}

// Verifies that creation fails cleanly (null, process alive, nothing leaked) when any of its
// allocations fails, the storage included, and that bad arguments are refused.
TEST(FrameQueue, CreationFailsWithoutEndingTheProcess) {
  counting_alloc_install();
  for (long n = 1; n <= 3; n++) {
    counting_alloc_reset(n);
    EXPECT_EQ(frame_queue_new(4, 160, 4, 0, 1), nullptr) << "allocation " << n;
    EXPECT_EQ(counting_alloc_live(), 0) << "allocation " << n;
  }
  counting_alloc_reset(0);
  frame_queue *q = frame_queue_new(4, 160, 4, 0, 1);
  EXPECT_NE(q, nullptr);
  EXPECT_EQ(counting_alloc_calls(), 3);
  frame_queue_delete(q);
  EXPECT_EQ(counting_alloc_live(), 0);
  counting_alloc_remove();

  EXPECT_EQ(frame_queue_new(16, 160, 4, 0, 0), nullptr);
  EXPECT_EQ(frame_queue_new(4, 0, 4, 0, 0), nullptr);
  EXPECT_EQ(frame_queue_new(4, 160, 0, 0, 0), nullptr);
  frame_queue_delete(nullptr);
}

}  // namespace
