// Byte spool: request-sized reads, dropping of the oldest bytes, the capacity limit, clear and
// cancel with a waiting reader, a writer and a reader thread at full speed, and the stream sinks.
#include "jni/blk_spool.h"

#include <gtest/gtest.h>

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <deque>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "counting_alloc.h"

namespace {

const int kCap = 96000;  // the stream spools' capacity
const int kChunk = 3200;

// bytes from..from+n-1 of one endless stream whose byte i is a hash of i
std::vector<unsigned char> stream(size_t from, size_t n) {
  std::vector<unsigned char> v(n);
  for (size_t i = 0; i < n; i++) v[i] = static_cast<unsigned char>(((from + i) * 2654435761u) >> 13);
  return v;
}

int usedOf(blk_spool *s) {
  pthread_mutex_lock(&s->lock);
  int u = s->used;
  pthread_mutex_unlock(&s->lock);
  return u;
}

// Blocks until a reader waits for want bytes (it has set rwait and released the lock).
void awaitReader(blk_spool *s, int want) {
  for (;;) {
    pthread_mutex_lock(&s->lock);
    bool waiting = s->rwait == want;
    pthread_mutex_unlock(&s->lock);
    if (waiting) return;
    std::this_thread::yield();
  }
}

// A reader thread that takes one request of want bytes.
struct Reader {
  blk_spool *s;
  int want;
  std::vector<unsigned char> got;
  int n = -5;
  int seen = -5;
  std::thread t;
  Reader(blk_spool *spool, int w) : s(spool), want(w), got(static_cast<size_t>(w)) {
    t = std::thread([this] { n = blk_spool_read(s, got.data(), want, &seen); });
  }
  void join() { t.join(); }
};

struct Spool : ::testing::Test {
  blk_spool *s = blk_spool_new(kCap);
  void TearDown() override { blk_spool_delete(s); }
  void write(size_t from, int n) {
    std::vector<unsigned char> v = stream(from, static_cast<size_t>(n));
    ASSERT_EQ(blk_spool_write(s, v.data(), n), 0);
  }
  std::vector<unsigned char> read(int want) {
    std::vector<unsigned char> v(static_cast<size_t>(want));
    int seen = -5;
    EXPECT_EQ(blk_spool_read(s, v.data(), want, &seen), want);
    EXPECT_EQ(seen, 0);
    return v;
  }
};

// Verifies that 1000-byte writes wake a 3200-byte reader only on the fourth write, with the first
// 3200 bytes, and that the other 800 stay for the next request.
TEST_F(Spool, ThousandByteWritesCompleteAChunkOnTheFourth) {
  ASSERT_NE(s, nullptr);
  Reader r(s, kChunk);
  awaitReader(s, kChunk);
  for (int i = 0; i < 3; i++) write(1000u * i, 1000);
  EXPECT_EQ(usedOf(s), 3000);
  awaitReader(s, kChunk);  // still waiting: three writes are short of the request
  write(3000, 1000);
  r.join();
  EXPECT_EQ(r.n, kChunk);
  EXPECT_EQ(r.seen, 0);
  EXPECT_EQ(r.got, stream(0, kChunk));
  EXPECT_EQ(usedOf(s), 800);
  EXPECT_EQ(read(800), stream(3200, 800));
}

// Verifies that filling exactly to the capacity drops nothing and that one more byte drops the
// oldest byte only.
TEST_F(Spool, ExactCapacityKeepsAllAndOneMoreDropsTheOldest) {
  write(0, kCap);
  EXPECT_EQ(usedOf(s), kCap);
  EXPECT_EQ(read(kCap), stream(0, kCap));
  write(0, kCap);
  write(kCap, 1);
  EXPECT_EQ(usedOf(s), kCap);
  EXPECT_EQ(read(kCap), stream(1, kCap));
}

// Verifies that a write beyond the capacity is refused with its message and changes nothing, and
// that a write of exactly the capacity replaces a full spool's whole contents.
TEST_F(Spool, OversizeWriteRefusedAndFullSizeWriteReplacesAll) {
  write(0, 1000);
  std::vector<unsigned char> big = stream(5000, kCap + 1);
  testing::internal::CaptureStdout();
  EXPECT_EQ(blk_spool_write(s, big.data(), kCap + 1), -1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "96001 is bigger than 96000\n");
  EXPECT_EQ(usedOf(s), 1000);
  // a count near INT_MAX must be refused as too big, not wrap used + n past the capacity test
  testing::internal::CaptureStdout();
  EXPECT_EQ(blk_spool_write(s, big.data(), INT32_MAX), -1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "2147483647 is bigger than 96000\n");
  EXPECT_EQ(usedOf(s), 1000);
  write(1000, kCap - 1000);  // full
  write(500000, kCap);
  EXPECT_EQ(read(kCap), stream(500000, kCap));
}

// Verifies the ring against a plain queue model over many writes and reads of random sizes that
// wrap around the end of a small buffer, dropping the oldest bytes when full.
TEST(SpoolModel, MatchesAQueueThatDropsTheOldest) {
  const uint32_t seed = 20201220u;
  SCOPED_TRACE(seed);
  std::mt19937 rng(seed);
  const int cap = 37;
  blk_spool *s = blk_spool_new(cap);
  ASSERT_NE(s, nullptr);
  std::deque<unsigned char> model;
  size_t next = 0;
  for (int step = 0; step < 4000; step++) {
    if (rng() % 2 == 0) {
      int n = 1 + static_cast<int>(rng() % cap);
      std::vector<unsigned char> v = stream(next, static_cast<size_t>(n));
      next += static_cast<size_t>(n);
      ASSERT_EQ(blk_spool_write(s, v.data(), n), 0);
      model.insert(model.end(), v.begin(), v.end());
      while (static_cast<int>(model.size()) > cap) model.pop_front();
    } else if (!model.empty()) {
      int want = 1 + static_cast<int>(rng() % model.size());
      std::vector<unsigned char> got(static_cast<size_t>(want));
      int seen = -5;
      ASSERT_EQ(blk_spool_read(s, got.data(), want, &seen), want);
      ASSERT_TRUE(std::equal(got.begin(), got.end(), model.begin())) << "step " << step;
      model.erase(model.begin(), model.begin() + want);
    }
    ASSERT_EQ(usedOf(s), static_cast<int>(model.size()));
  }
  blk_spool_delete(s);
}

// Verifies that clearing drops the bytes but not the waiting reader, which is woken by the next
// complete request of bytes written after the clear.
TEST_F(Spool, ClearLeavesTheReaderWaitingForNewBytes) {
  Reader r(s, kChunk);
  awaitReader(s, kChunk);
  write(0, 1000);
  EXPECT_EQ(blk_spool_clear(s), 0);
  EXPECT_EQ(usedOf(s), 0);
  write(1000, 3000);
  awaitReader(s, kChunk);  // 3000 bytes since the clear: still short
  write(4000, 200);
  r.join();
  EXPECT_EQ(r.n, kChunk);
  EXPECT_EQ(r.got, stream(1000, kChunk));
}

// Verifies that the cancel marker wakes a reader waiting on an empty spool (this test hangs if it
// does not) and that later reads return at once without taking bytes.
TEST_F(Spool, CancelWakesAWaitingReaderForGood) {
  Reader r(s, kChunk);
  awaitReader(s, kChunk);
  EXPECT_EQ(blk_spool_cancel(s), 0);
  r.join();
  EXPECT_EQ(r.n, 0);
  EXPECT_EQ(r.seen, BLK_SPOOL_CANCEL);
  write(0, kChunk);
  unsigned char buf[kChunk];
  int seen = 0;
  EXPECT_EQ(blk_spool_read(s, buf, kChunk, &seen), 0);
  EXPECT_EQ(seen, BLK_SPOOL_CANCEL);
  EXPECT_EQ(usedOf(s), kChunk);
}

// Verifies that a writer and a reader at full speed never tear a chunk: every chunk is a run of
// consecutive stream words, later than the one before, although the writer drops what lags.
TEST(SpoolThreads, ChunksStayContiguousWhileTheWriterOverwrites) {
  blk_spool *s = blk_spool_new(kCap);
  ASSERT_NE(s, nullptr);
  const uint32_t kWords = 250;  // 1000-byte writes; every size here is a multiple of 4 bytes
  const uint32_t kWrites = 2000;
  std::vector<uint32_t> starts;
  bool torn = false;
  std::thread reader([&] {
    uint32_t chunk[kChunk / 4];
    int seen = 0;
    while (blk_spool_read(s, chunk, kChunk, &seen) == kChunk) {
      for (uint32_t i = 1; i < kChunk / 4; i++) torn |= chunk[i] != chunk[0] + i;
      starts.push_back(chunk[0]);
    }
  });
  awaitReader(s, kChunk);
  uint32_t words[kWords];
  for (uint32_t w = 0; w < kWrites; w++) {
    for (uint32_t i = 0; i < kWords; i++) words[i] = w * kWords + i;
    EXPECT_EQ(blk_spool_write(s, words, sizeof words), 0);
  }
  // the reader drains the spool down to less than a chunk and waits again
  awaitReader(s, kChunk);
  EXPECT_LT(usedOf(s), kChunk);
  blk_spool_cancel(s);
  reader.join();
  EXPECT_FALSE(torn);
  ASSERT_FALSE(starts.empty());
  for (size_t i = 1; i < starts.size(); i++) EXPECT_GE(starts[i], starts[i - 1] + kChunk / 4) << i;
  blk_spool_delete(s);
}

// Verifies that every operation refuses bad arguments instead of touching memory.
TEST(SpoolApi, RefusesBadArguments) {
  unsigned char b[4] = {1, 2, 3, 4};
  int seen = -5;
  EXPECT_EQ(blk_spool_new(0), nullptr);
  EXPECT_EQ(blk_spool_new(INT32_MAX), nullptr);  // its ring of capacity + 1 bytes has no int size
  EXPECT_EQ(blk_spool_delete(nullptr), 0);
  EXPECT_EQ(blk_spool_clear(nullptr), -1);
  EXPECT_EQ(blk_spool_cancel(nullptr), -1);
  EXPECT_EQ(blk_spool_write(nullptr, b, 4), -1);
  EXPECT_EQ(blk_spool_read(nullptr, b, 4, &seen), -1);
  blk_spool *s = blk_spool_new(8);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(blk_spool_write(s, nullptr, 4), -1);
  EXPECT_EQ(blk_spool_write(s, b, 0), -1);
  EXPECT_EQ(blk_spool_write(s, b, -1), -1);
  EXPECT_EQ(blk_spool_read(s, b, 4, nullptr), -1);
  EXPECT_EQ(blk_spool_read(s, b, 0, &seen), -1);
  EXPECT_EQ(blk_spool_read(s, b, 9, &seen), -1);  // more than it can ever hold: would wait for ever
  EXPECT_EQ(usedOf(s), 0);
  blk_spool_delete(s);
}

// Verifies that a failed allocation at each step of creation returns null and leaves nothing
// allocated, and that a spool's delete frees all it allocated.
TEST(SpoolApi, CreationFailsCleanlyAtEachAllocation) {
  counting_alloc_install();
  for (long failAt = 1; failAt <= 2; failAt++) {
    counting_alloc_reset(failAt);
    EXPECT_EQ(blk_spool_new(kCap), nullptr) << failAt;
    EXPECT_EQ(counting_alloc_live(), 0) << failAt;
  }
  counting_alloc_reset(0);
  blk_spool *s = blk_spool_new(kCap);
  EXPECT_NE(s, nullptr);
  EXPECT_EQ(counting_alloc_calls(), 2);
  blk_spool_delete(s);
  EXPECT_EQ(counting_alloc_live(), 0);
  counting_alloc_remove();
}

struct SinkCase {
  const char *name;
  int (*sink)(void *, int, const void *, int);
  const char *nullLine;
};

// Verifies both sinks: no spool is an error logged at ERROR priority, flag 0 writes nothing,
// flag 1 writes the frame, and a refused oversize frame is still not reported.
TEST(SpoolSinks, WriteFlaggedFramesAndRefuseAMissingSpool) {
  const SinkCase cases[] = {
      {"aec", _aec_callback, "E/velmira: _aec_callback user_data is NULL\n"},
      {"voip", _voip_callback, "E/velmira: _voip_callback user_data is NULL\n"},
  };
  for (const SinkCase &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<unsigned char> frame = stream(0, 256);
    testing::internal::CaptureStderr();
    EXPECT_EQ(c.sink(nullptr, 1, frame.data(), 256), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.nullLine);
    blk_spool *s = blk_spool_new(1000);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(c.sink(s, 0, frame.data(), 256), 0);
    EXPECT_EQ(usedOf(s), 0);
    EXPECT_EQ(c.sink(s, 1, frame.data(), 256), 0);
    EXPECT_EQ(usedOf(s), 256);
    std::vector<unsigned char> big = stream(0, 1001);
    testing::internal::CaptureStdout();
    EXPECT_EQ(c.sink(s, 1, big.data(), 1001), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "1001 is bigger than 1000\n");
    unsigned char got[256];
    int seen = 0;
    EXPECT_EQ(blk_spool_read(s, got, 256, &seen), 256);
    EXPECT_EQ(memcmp(got, frame.data(), 256), 0);
    blk_spool_delete(s);
  }
}

}  // namespace
