// Memory locator of the echo canceller: 8-byte rounding, exact fit, exhaustion with its fixed
// diagnostic, and the share region's reset.
#include "aec/aec_mem.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

// Verifies that both regions hand out consecutive 8-byte rounded pieces up to their exact total,
// refuse the next piece with their own "no mem" line (rounded size, offset unchanged), and that
// only the share region can be handed out again after its reset.
TEST(AecMem, RegionsRoundFillExactlyAndReportExhaustion) {
  alignas(8) uint8_t block[64];
  aec_mem_locator loc = {block + 32, 0, 32, block, 0, 32};  // share: last 32 bytes; local: first 32
  struct Case {
    bool share;
    void *(*get)(aec_mem_locator *, uint32_t, int);
    uint8_t *base;
    const char *line;
  } cases[] = {
      {false, aec_memLocatorGet, block,
       "aec_memLocatorGet [401] no mem can be alloc total=32 offset=24 uiSize=16\r\n"},
      {true, aec_memLocatorShMemGet, block + 32,
       "aec_memLocatorShMemGet [440] no share mem can be alloc total=32 offset=24 uiSize=16\r\n"},
  };
  for (const Case &k : cases) {
    EXPECT_EQ(k.get(&loc, 5, 1), k.base) << k.share;       // 5 bytes take 8
    EXPECT_EQ(k.get(&loc, 16, 1), k.base + 8) << k.share;
    testing::internal::CaptureStdout();
    EXPECT_EQ(k.get(&loc, 9, 1), nullptr) << k.share;      // 16 more do not fit in the 8 left
    EXPECT_EQ(testing::internal::GetCapturedStdout(), k.line);
    EXPECT_EQ(k.get(&loc, 8, 1), k.base + 24) << k.share;  // the last 8 still fit exactly
    testing::internal::CaptureStdout();
    EXPECT_EQ(k.get(&loc, 1, 1), nullptr) << k.share;
    EXPECT_NE(testing::internal::GetCapturedStdout(), "") << k.share;
    // a size near 2^32 neither wraps the rounding nor the bound comparison
    testing::internal::CaptureStdout();
    EXPECT_EQ(k.get(&loc, 0xFFFFFFFFu, 1), nullptr) << k.share;
    testing::internal::GetCapturedStdout();
  }
  EXPECT_EQ(loc.locOffset, 32u);
  EXPECT_EQ(loc.shOffset, 32u);
  aec_memLocatorShMemReset(&loc);
  EXPECT_EQ(aec_memLocatorShMemGet(&loc, 32, 1), block + 32);
  EXPECT_EQ(loc.locOffset, 32u);  // nothing is given back to the local region
  EXPECT_EQ(aec_memLocatorGet(nullptr, 8, 1), nullptr);
  EXPECT_EQ(aec_memLocatorShMemGet(nullptr, 8, 1), nullptr);
  aec_memLocatorShMemReset(nullptr);
}

}  // namespace
