// Pending bytes: whole blocks cut in place, remainder kept at the front, growth and its failure.
#include "engine/pending_buf.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <string>
#include <vector>

#include "platform/platform_alloc.h"

namespace {

struct Cuts {
  std::vector<std::string> blocks;
  std::vector<const uint8_t *> where;
};

void collect(void *ctx, const uint8_t *block, uint32_t len) {
  Cuts *c = static_cast<Cuts *>(ctx);
  c->blocks.emplace_back(reinterpret_cast<const char *>(block), len);
  c->where.push_back(block);
}

std::string counting(size_t n, int from) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) s[i] = static_cast<char>((from + i) & 0xFF);
  return s;
}

struct PendingBuf : ::testing::Test {
  pending_buf p{};
  void SetUp() override { ASSERT_EQ(pending_buf_init(&p, 64), 0); }
  void TearDown() override { pending_buf_free(&p); }
  int append(const std::string &s) { return pending_buf_append(&p, s.data(), static_cast<uint32_t>(s.size())); }
};

// Verifies that a new buffer holds nothing, has its capacity and is zero-filled.
TEST_F(PendingBuf, StartsEmptyAndZeroFilled) {
  EXPECT_EQ(p.len, 0u);
  EXPECT_EQ(p.cap, 64u);
  for (uint32_t i = 0; i < p.cap; i++) ASSERT_EQ(p.data[i], 0) << i;
}

// Verifies the cutting on a table of feeds: blocks passed in order straight from the buffer,
// the remainder moved to the front and continued by the next feed.
TEST_F(PendingBuf, CutsWholeBlocksAndKeepsTheRemainder) {
  struct Step {
    size_t feed;
    uint32_t blocks;
    uint32_t left;
  };
  // block of 10 bytes; the stream is one counting sequence across all feeds
  const Step steps[] = {{3, 0, 3}, {7, 1, 0}, {20, 2, 0}, {25, 2, 5}, {1, 0, 6}, {4, 1, 0}, {0, 0, 0}};
  std::string stream;
  size_t consumed = 0;
  for (const Step &s : steps) {
    std::string chunk = counting(s.feed, static_cast<int>(stream.size()));
    stream += chunk;
    ASSERT_EQ(append(chunk), 0);
    Cuts c;
    EXPECT_EQ(pending_buf_cut(&p, 10, collect, &c), s.blocks) << "feed " << s.feed;
    ASSERT_EQ(c.blocks.size(), s.blocks);
    for (uint32_t i = 0; i < s.blocks; i++) {
      EXPECT_EQ(c.blocks[i], stream.substr(consumed, 10)) << "feed " << s.feed << " block " << i;
      EXPECT_EQ(c.where[i], p.data + 10 * i) << "blocks are cut in place";
      consumed += 10;
    }
    EXPECT_EQ(p.len, s.left);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(p.data), p.len), stream.substr(consumed));
  }
}

// Verifies that an append beyond the capacity grows it to 1.5 x the bytes then held, keeps the
// held bytes, and that it never shrinks.
TEST_F(PendingBuf, GrowsToOneAndAHalfOfTheHeldBytes) {
  ASSERT_EQ(append(counting(5, 0)), 0);
  ASSERT_EQ(append(counting(100, 5)), 0);
  EXPECT_EQ(p.cap, 157u);  // (5 + 100) * 3 / 2, rounded down
  EXPECT_EQ(std::string(reinterpret_cast<char *>(p.data), p.len), counting(105, 0));
  pending_buf_clear(&p);
  EXPECT_EQ(p.len, 0u);
  ASSERT_EQ(append(counting(10, 0)), 0);
  EXPECT_EQ(p.cap, 157u);
}

void *failing_realloc(void *, size_t) { return nullptr; }

// Every realloc of the platform allocator fails until platform_hooks_set(nullptr).
void failReallocs() {
  platform_hooks h = platform_hooks_default();
  h.realloc_fn = failing_realloc;
  platform_hooks_set(&h);
}

// Verifies that a failed enlargement is reported and leaves the held bytes as they were.
TEST_F(PendingBuf, FailedGrowthIsReportedAndKeepsTheHeldBytes) {
  ASSERT_EQ(append(counting(7, 0)), 0);
  failReallocs();
  int r = append(counting(100, 7));
  platform_hooks_set(nullptr);
  EXPECT_EQ(r, -1);
  EXPECT_EQ(p.len, 7u);
  EXPECT_EQ(p.cap, 64u);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(p.data), p.len), counting(7, 0));
  // a capacity past the 32-bit count is refused before anything is read or allocated
  uint8_t one = 1;
  EXPECT_EQ(pending_buf_append(&p, &one, 0xFFFFFFFFu), -1);
  EXPECT_EQ(p.len, 7u);
}

// Verifies the argument checks and that init reports an allocation failure.
TEST(PendingBufArgs, BadArgumentsAreRefused) {
  pending_buf q{};
  failReallocs();
  EXPECT_EQ(pending_buf_init(&q, 16), -1);
  platform_hooks_set(nullptr);
  EXPECT_EQ(q.data, nullptr);
  EXPECT_EQ(pending_buf_init(nullptr, 16), -1);
  ASSERT_EQ(pending_buf_init(&q, 16), 0);
  EXPECT_EQ(pending_buf_append(&q, nullptr, 3), -1);
  EXPECT_EQ(pending_buf_append(nullptr, "x", 1), -1);
  Cuts c;
  ASSERT_EQ(pending_buf_append(&q, "abcd", 4), 0);
  EXPECT_EQ(pending_buf_cut(&q, 0, collect, &c), 0u);
  EXPECT_EQ(pending_buf_cut(&q, 2, nullptr, &c), 0u);
  EXPECT_EQ(q.len, 4u);
  pending_buf_free(&q);
  pending_buf_free(&q);  // a freed record may be freed again
  pending_buf_free(nullptr);
}

}  // namespace
