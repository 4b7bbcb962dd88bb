// Tests of the gain controller's noise reducer: the first frame's uniform gain, the SNR and
// gain floors, the clamp of the posterior SNR, the minimum-search period and silent input.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "agc/agc_nr.h"

namespace {

const uint32_t kF = 160, kK = 257;

struct Nr {
  std::vector<uint64_t> mem = std::vector<uint64_t>(NR_MemSizeGet(kF) / 8 + 1, 0);
  AgcNr *nr = nullptr;
  explicit Nr(uint32_t L = 50) {
    void *cur = mem.data();
    nr = NR_New(kF, 16000, L, &cur);
  }
  float gain(const std::vector<float> &Y, uint32_t k) const {
    return std::hypot(nr->X[2 * k], nr->X[2 * k + 1]) / std::hypot(Y[2 * k], Y[2 * k + 1]);
  }
};

std::vector<float> spectrum(float scale, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> g(0.0f, scale);
  std::vector<float> Y(2 * kK);
  for (float &v : Y) v = g(rng);
  return Y;
}

std::vector<float> flat(float re) {
  std::vector<float> Y(2 * kK, 0.0f);
  for (uint32_t k = 0; k < kK; k++) Y[2 * k] = re;
  return Y;
}

}  // namespace

// Verifies that the first frame is taken as noise: every bin gets the gain of xi = 0.7 and
// gamma = 1, W F(W) = 0.63207 with W = 0.7 / 1.7.
TEST(AgcNr, FirstFrameHasUniformGain) {
  Nr n;
  ASSERT_NE(n.nr, nullptr);
  EXPECT_EQ(n.nr->K, kK);
  const std::vector<float> Y = spectrum(100.0f, 1);
  NR_Proc(n.nr, Y.data());
  for (uint32_t k = 0; k < kK; k++) ASSERT_NEAR(n.gain(Y, k), 0.63207f, 2e-5f) << k;
  EXPECT_EQ(n.nr->init, 1);
  EXPECT_EQ(n.nr->lambda[10], Y[20] * Y[20] + Y[21] * Y[21]);
}

// Verifies the floors: a bin whose noise estimate equals its power and whose last clean power is
// 0 gets xi = xiMin, W = 0.0031523, and the gain floor Gmin because W F(v) is below it.
TEST(AgcNr, SteadyNoiseFallsToGainFloor) {
  Nr n;
  const std::vector<float> Y = flat(10.0f);
  NR_Proc(n.nr, Y.data());
  for (uint32_t k = 0; k < kK; k++) n.nr->Xprev[k] = 0.0f;
  NR_Proc(n.nr, Y.data());
  for (uint32_t k = 0; k < kK; k++) ASSERT_NEAR(n.gain(Y, k), 0.06309573f, 1e-7f) << k;
  EXPECT_NEAR(n.nr->xiMin / (n.nr->xiMin + 1.0f), 0.0031523f, 1e-7f);
}

// Verifies that posterior SNRs at or above 40 are all treated as exactly 40 (xi from 39), and
// one below 40 is not. Speech presence is held at 1 so the noise estimate stays put.
TEST(AgcNr, PosteriorSnrClampsAtForty) {
  auto gainAt = [](float gamma) {
    Nr n;
    NR_Proc(n.nr, flat(1.0f).data());  // lambda = 1
    for (uint32_t k = 0; k < kK; k++) {
      n.nr->p[k] = 1.0f;
      n.nr->Smin[k] = 1e-6f;  // S / Smin stays above delta: presence
      n.nr->Xprev[k] = 0.0f;
    }
    const std::vector<float> Y = flat(std::sqrt(gamma));
    NR_Proc(n.nr, Y.data());
    EXPECT_EQ(n.nr->lambda[5], 1.0f);
    return n.gain(Y, 5);
  };
  const float g40 = gainAt(40.0f);
  // The same G; measured as |G Y| / |Y|, so equal up to the rounding of that quotient.
  EXPECT_FLOAT_EQ(gainAt(90.0f), g40);
  EXPECT_FLOAT_EQ(gainAt(1000.0f), g40);
  EXPECT_GT(std::fabs(gainAt(39.0f) - g40), 1e-4f);
}

// Verifies the minimum search: with agc_L = 50 the running minimum restarts from the period
// minimum on frame 100 (the first frame that can see only the raised power), not on frame 99.
TEST(AgcNr, MinimumRenewsAtPeriodEnds) {
  Nr n(50);
  NR_Proc(n.nr, flat(1.0f).data());  // frame 1: P = 1 seeds S, Smin and Stmp
  const std::vector<float> loud = flat(10.0f);  // P = 100 from frame 2 on
  for (int c = 2; c <= 99; c++) NR_Proc(n.nr, loud.data());
  EXPECT_EQ(n.nr->count, 99u);
  EXPECT_EQ(n.nr->Smin[3], 1.0f);
  NR_Proc(n.nr, loud.data());
  EXPECT_NEAR(n.nr->Smin[3], 100.0f, 1e-3f);
}

// Verifies the presence test's edge: S / Smin with Smin = 0 counts as presence when S > 0 and
// not when S = 0 too.
TEST(AgcNr, ZeroMinimumPresenceRule) {
  Nr n;
  std::vector<float> Y = flat(0.0f);
  Y[2 * 7] = 3.0f;
  NR_Proc(n.nr, flat(0.0f).data());
  NR_Proc(n.nr, Y.data());  // bin 7: S > 0, Smin = 0; the others stay at 0
  EXPECT_NEAR(n.nr->p[7], 0.9f, 1e-7f);
  EXPECT_EQ(n.nr->p[6], 0.0f);
}

// Verifies that silence comes out as silence with no invalid values in the state.
TEST(AgcNr, SilenceGivesSilence) {
  Nr n;
  const std::vector<float> Z(2 * kK, 0.0f);
  for (int c = 0; c < 5; c++) NR_Proc(n.nr, Z.data());
  for (uint32_t k = 0; k < kK; k++) {
    ASSERT_EQ(n.nr->X[2 * k], 0.0f);
    ASSERT_EQ(n.nr->X[2 * k + 1], 0.0f);
    ASSERT_TRUE(std::isfinite(n.nr->p[k]) && std::isfinite(n.nr->Xprev[k]) && std::isfinite(n.nr->lambda[k]));
  }
}

// Verifies that creation with no memory at the cursor reports it and fails.
TEST(AgcNr, NullCursorFails) {
  void *cur = nullptr;
  testing::internal::CaptureStdout();
  EXPECT_EQ(NR_New(kF, 16000, 50, &cur), nullptr);
  EXPECT_NE(testing::internal::GetCapturedStdout().find("QRVN_TSL Error in NR_New() 389"), std::string::npos);
}
