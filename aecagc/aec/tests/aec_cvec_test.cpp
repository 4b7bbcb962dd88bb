#include "aec/aec_cvec.h"

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Verifies every vector operation against the same scalar operation lane by lane, bit for bit,
// and that the complex load splits (re, im) pairs and the store interleaves them back, on the
// build's vector unit (SSE2, NEON or plain floats) with unaligned addresses.
TEST(AecCvec, MatchesScalarOperationsBitForBit) {
  const unsigned seed = 41u;
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(-4.f, 4.f);
  std::vector<float> a(9), b(9), c(17);
  for (float &v : a) v = u(rng);
  for (float &v : b) v = u(rng);
  for (float &v : c) v = u(rng);
  float out[5];
  auto lanes = [&out](aecV4 v) {
    aecV4Store(out + 1, v);  // out + 1: a 4-byte aligned address only
    return out + 1;
  };
  const float *pa = a.data() + 1, *pb = b.data() + 1;
  const aecV4 va = aecV4Load(pa), vb = aecV4Load(pb);
  for (int l = 0; l < 4; l++) {
    const float sum = pa[l] + pb[l], diff = pa[l] - pb[l], prod = pa[l] * pb[l];
    EXPECT_EQ(std::memcmp(&lanes(aecV4Add(va, vb))[l], &sum, 4), 0) << "seed " << seed << " lane " << l;
    EXPECT_EQ(std::memcmp(&lanes(aecV4Sub(va, vb))[l], &diff, 4), 0) << "seed " << seed << " lane " << l;
    EXPECT_EQ(std::memcmp(&lanes(aecV4Mul(va, vb))[l], &prod, 4), 0) << "seed " << seed << " lane " << l;
    EXPECT_EQ(lanes(aecV4Set(2.5f))[l], 2.5f);
  }
  aecV4 re, im;
  aecV4LoadCpx(c.data() + 1, &re, &im);
  for (int l = 0; l < 4; l++) {
    EXPECT_EQ(lanes(re)[l], c[1 + 2 * l]) << "lane " << l;
    EXPECT_EQ(lanes(im)[l], c[2 + 2 * l]) << "lane " << l;
  }
  std::vector<float> back(10, 0.f);
  aecV4StoreCpx(back.data() + 1, re, im);
  EXPECT_EQ(back[0], 0.f);
  EXPECT_EQ(back[9], 0.f);
  for (int n = 0; n < 8; n++) EXPECT_EQ(back[1 + n], c[1 + n]) << "float " << n;
}

// Verifies the placement of transform buffers: the first 64-byte boundary when the used bytes
// still fit in the allocation, else the allocation itself.
TEST(AecCvec, PlaceFindsA64ByteBoundaryWithinTheAllocation) {
  alignas(64) static uint8_t block[256];
  const struct {
    int offset;
    uint32_t used, have;
    int want;
  } cases[] = {
      {0, 64, 64, 0},    // already aligned
      {8, 64, 128, 64},  // room after the boundary
      {8, 64, 100, 8},   // 56 bytes of padding leave no room
      {56, 8, 16, 64},   // the boundary is the last fit
  };
  for (const auto &c : cases) {
    void *p = aecCvecPlace(block + c.offset, c.used, c.have);
    EXPECT_EQ(static_cast<uint8_t *>(p) - block, c.want) << "offset " << c.offset << " used " << c.used;
  }
}

}  // namespace
