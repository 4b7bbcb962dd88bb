#include "toolkit/mem_heap.h"

#include <gtest/gtest.h>

#include <cstdint>

#include "counting_alloc.h"

namespace {

int block_count(const mem_heap *h) {
  int n = 0;
  for (const mem_heap_block *b = h->first; b != nullptr; b = b->next) ++n;
  return n;
}

bool all_zero(const void *p, uint32_t n) {
  const unsigned char *c = static_cast<const unsigned char *>(p);
  for (uint32_t i = 0; i < n; ++i)
    if (c[i] != 0) return false;
  return true;
}

// Installs the counting allocator for one test and checks that nothing leaks.
class MemHeapCounted : public ::testing::Test {
 protected:
  void SetUp() override {
    counting_alloc_install();
  }
  void TearDown() override {
    counting_alloc_remove();
    EXPECT_EQ(counting_alloc_live(), 0);
  }
};

}  // namespace

// Verifies the placement rules of small requests: 0 bytes consume only the alignment padding,
// 5-byte requests are 8 apart with alignment 4, and 1024 one-byte requests fill a 4096 block.
TEST(MemHeap, SmallRequestsAreAlignedAndPacked) {
  mem_heap *h = mem_heap_new(4096, 4);
  ASSERT_NE(h, nullptr);
  char *a = static_cast<char *>(mem_heap_alloc(h, 5));
  char *b = static_cast<char *>(mem_heap_alloc(h, 5));
  EXPECT_EQ(a, h->first->start);
  EXPECT_EQ(b - a, 8);
  char *z = static_cast<char *>(mem_heap_alloc(h, 0));
  EXPECT_EQ(z - b, 8);          // 5 bytes of b, rounded up to the next multiple of 4
  EXPECT_EQ(h->current->free, z);
  char *c = static_cast<char *>(mem_heap_alloc(h, 1));
  EXPECT_EQ(c, z);
  mem_heap_delete(h);

  h = mem_heap_new(4096, 4);
  ASSERT_NE(h, nullptr);
  for (int i = 0; i < 1024; ++i) {
    char *p = static_cast<char *>(mem_heap_alloc(h, 1));
    ASSERT_EQ(p, h->first->start + 4 * i) << "request " << i;
  }
  EXPECT_EQ(block_count(h), 1);
  char *p = static_cast<char *>(mem_heap_alloc(h, 1));
  EXPECT_EQ(block_count(h), 2);
  EXPECT_EQ(p, h->current->start);
  mem_heap_delete(h);
}

// Verifies that only the current block is tried: after 4000 + 200 bytes the 50 bytes come
// from the second block although 96 bytes are left in the first.
TEST(MemHeap, LeftoverOfEarlierBlockIsNeverUsed) {
  mem_heap *h = mem_heap_new(4096, 4);
  ASSERT_NE(h, nullptr);
  char *a = static_cast<char *>(mem_heap_alloc(h, 4000));
  char *b = static_cast<char *>(mem_heap_alloc(h, 200));
  char *c = static_cast<char *>(mem_heap_alloc(h, 50));
  EXPECT_EQ(a, h->first->start);
  ASSERT_EQ(block_count(h), 2);
  EXPECT_EQ(b, h->first->next->start);
  EXPECT_EQ(c, b + 200);
  EXPECT_TRUE(all_zero(a, 4000) && all_zero(b, 200) && all_zero(c, 50));
  mem_heap_delete(h);
}

// Verifies the block-sized and large rules: 4096 bytes take a whole fresh block and the next
// byte starts another; 5000 bytes are a separate allocation that leaves an empty fresh block
// current, from which the next small request is served.
TEST(MemHeap, WholeBlockAndLargeRequests) {
  mem_heap *h = mem_heap_new(4096, 4);
  ASSERT_NE(h, nullptr);
  char *w = static_cast<char *>(mem_heap_alloc(h, 4096));
  EXPECT_EQ(block_count(h), 2);
  EXPECT_EQ(w, h->current->start);
  EXPECT_EQ(h->current->free, h->current->end);
  char *one = static_cast<char *>(mem_heap_alloc(h, 1));
  EXPECT_EQ(block_count(h), 3);
  EXPECT_EQ(one, h->current->start);

  char *big = static_cast<char *>(mem_heap_alloc(h, 5000));
  ASSERT_NE(big, nullptr);
  EXPECT_TRUE(all_zero(big, 5000));
  EXPECT_EQ(block_count(h), 4);
  ASSERT_NE(h->large, nullptr);
  EXPECT_EQ(h->large->data, big);
  EXPECT_EQ(h->large->size, 5000u);
  EXPECT_EQ(h->current->free, h->current->start);  // the fresh block stays empty
  char *after = static_cast<char *>(mem_heap_alloc(h, 8));
  EXPECT_EQ(after, h->current->start);
  mem_heap_delete(h);
}

// Verifies that every separate allocation and every block is freed exactly once by delete
// (the counting allocator's live count returns to 0, and ASan sees no double free).
TEST_F(MemHeapCounted, DeleteFreesSeparateAllocationsOnce) {
  mem_heap *h = mem_heap_new(4096, 4);
  ASSERT_NE(h, nullptr);
  for (int i = 0; i < 300; ++i) ASSERT_NE(mem_heap_alloc(h, 5000 + i), nullptr);
  int n = 0;
  for (mem_heap_large *r = h->large; r != nullptr; r = r->next) ++n;
  EXPECT_EQ(n, 300);
  EXPECT_EQ(counting_alloc_live(), 1 + 300 + block_count(h));
  mem_heap_delete(h);
}

// Verifies the failure rules: a failed fresh block leaves the heap as it was; a failed separate
// allocation gives null but the fresh block stays current; a failed creation leaks nothing.
TEST_F(MemHeapCounted, AllocationFailuresLeaveTheHeapUsable) {
  for (long fail = 1; fail <= 2; ++fail) {
    counting_alloc_reset(fail);
    EXPECT_EQ(mem_heap_new(4096, 4), nullptr) << "failing request " << fail;
  }
  counting_alloc_reset(0);
  mem_heap *h = mem_heap_new(4096, 4);
  ASSERT_NE(h, nullptr);
  ASSERT_NE(mem_heap_alloc(h, 4000), nullptr);
  mem_heap_block *before = h->current;

  counting_alloc_reset(1);  // the fresh block
  EXPECT_EQ(mem_heap_alloc(h, 200), nullptr);
  EXPECT_EQ(h->current, before);
  EXPECT_EQ(before->next, nullptr);

  counting_alloc_reset(2);  // the separate allocation behind a fresh block
  EXPECT_EQ(mem_heap_alloc(h, 5000), nullptr);
  EXPECT_NE(h->current, before);
  EXPECT_EQ(h->large, nullptr);

  counting_alloc_reset(0);
  EXPECT_NE(mem_heap_alloc(h, 16), nullptr);
  mem_heap_delete(h);
}

// Verifies argument checks: alignment must be a power of two (0 and 1 mean none), a null heap
// gives null, and delete accepts null.
TEST(MemHeap, RejectsBadArguments) {
  EXPECT_EQ(mem_heap_new(4096, 3), nullptr);
  EXPECT_EQ(mem_heap_alloc(nullptr, 4), nullptr);
  mem_heap_delete(nullptr);
  for (uint32_t align : {0u, 1u, 8u}) {
    mem_heap *h = mem_heap_new(64, align);
    ASSERT_NE(h, nullptr);
    char *a = static_cast<char *>(mem_heap_alloc(h, 3));
    char *b = static_cast<char *>(mem_heap_alloc(h, 3));
    EXPECT_EQ(b - a, align == 8 ? 8 : 3) << "alignment " << align;
    mem_heap_delete(h);
  }
}
