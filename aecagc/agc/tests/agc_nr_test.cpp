// Tests of the gain controller's noise reducer: the first frame's uniform gain, the SNR and
// gain floors, the clamp of the posterior SNR, the minimum-search period and silent input.
#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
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

// Verifies one frame of the per-bin rule against a double-precision reference from set states:
// presence smoothing, the noise update lambda = (1 - a) P + a lambda with a = alphaD +
// (1 - alphaD) p, and the decision-directed xi = (1 - alpha) |X_prev|^2 / lambda + alpha (gamma - 1)
// feeding G = W F(gamma W). A bin with presence keeps its noise estimate; one without follows P.
TEST(AgcNr, BinRuleMatchesReference) {
  const double T[21] = {0.82157, 1.02017, 1.20461, 1.37534, 1.53363, 1.68092, 1.81865, 1.94811, 2.07038, 2.18638, 2.29688,
                        2.40255, 2.50391, 2.60144, 2.69551, 2.78647, 2.87458, 2.96015, 3.04333, 3.12431, 3.20326};
  auto factor = [&](double v) {
    const int i = static_cast<int>(std::floor(2 * v));
    if (i > 18) return 1 + 0.1296 / v;
    const double t = 2 * v - i;
    return ((1 - t) * T[i] + t * T[i + 1]) / std::sqrt(v + 0.0001);
  };
  const struct { uint32_t k; float p, Smin, Xprev, P; } cases[] = {
      {3, 1.0f, 1e-6f, 2.0f, 4.0f},   // speech present: lambda stays 1, gamma = 4
      {4, 0.5f, 1e6f, 0.5f, 2.0f},    // absent: S / Smin = 1, the estimate moves toward P
      {5, 0.0f, 1e6f, 3.0f, 20.0f},   // absent, large xi
      {6, 0.2f, 1e-6f, 0.0f, 0.5f}};  // present, gamma below 1: gamma - 1 counts as 0
  Nr n;
  NR_Proc(n.nr, flat(1.0f).data());  // S, Smin, Stmp and lambda at 1
  std::vector<float> Y = flat(1.0f);
  for (const auto &c : cases) {
    n.nr->p[c.k] = c.p;
    n.nr->Smin[c.k] = c.Smin;
    n.nr->Xprev[c.k] = c.Xprev;
    Y[2 * c.k] = std::sqrt(c.P);
  }
  NR_Proc(n.nr, Y.data());
  for (const auto &c : cases) {
    SCOPED_TRACE(c.k);
    const double P = static_cast<double>(Y[2 * c.k]) * Y[2 * c.k];
    const double S = 0.4 * P + 0.6 * 1.0, Smin = std::min(static_cast<double>(c.Smin), S);
    const double p = 0.1 * c.p + (S / Smin > 5 ? 0.9 : 0.0), a = 0.8 + 0.2 * p;
    const double lambda = (1 - a) * P + a * 1.0, gamma = P / lambda;
    const double xi = std::max(0.7 * c.Xprev / lambda + 0.3 * std::max(gamma - 1, 0.0), 0.0031622776);
    const double W = xi / (xi + 1), G = std::max(W * factor(gamma * W), 0.06309573);
    EXPECT_NEAR(n.nr->p[c.k], p, 1e-6);
    EXPECT_NEAR(n.nr->lambda[c.k], lambda, 1e-6 * lambda);  // float rounding of a few products
    EXPECT_NEAR(n.nr->X[2 * c.k], G * Y[2 * c.k], 1e-5 * G * Y[2 * c.k]);
    EXPECT_NEAR(n.nr->Xprev[c.k], G * G * P, 2e-5 * G * G * P);
  }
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

// Verifies that the smoothers decaying through digital silence after loud input end at exact
// zeros, never on subnormal floats (which would slow every later frame), and that the output
// stays silent: 3000 frames (30 s) take p and S from 1e6 far below FLT_MIN.
TEST(AgcNr, SilenceAfterLoudInputLeavesNoSubnormals) {
  Nr n;
  const std::vector<float> loud = spectrum(1000.0f, 3), Z(2 * kK, 0.0f);
  for (int c = 0; c < 100; c++) NR_Proc(n.nr, loud.data());
  for (int c = 0; c < 3000; c++) NR_Proc(n.nr, Z.data());
  auto normalOrZero = [](float v) { return v == 0.0f || std::fabs(v) >= FLT_MIN; };
  for (uint32_t k = 0; k < kK; k++) {
    ASSERT_TRUE(normalOrZero(n.nr->S[k]) && normalOrZero(n.nr->Smin[k]) && normalOrZero(n.nr->Stmp[k]) &&
                normalOrZero(n.nr->p[k]) && normalOrZero(n.nr->lambda[k]))
        << "bin " << k << " S " << n.nr->S[k] << " p " << n.nr->p[k] << " lambda " << n.nr->lambda[k];
    ASSERT_EQ(n.nr->X[2 * k], 0.0f);
    ASSERT_EQ(n.nr->X[2 * k + 1], 0.0f);
  }
}

// Verifies that creation with no memory at the cursor reports it and fails.
TEST(AgcNr, NullCursorFails) {
  void *cur = nullptr;
  testing::internal::CaptureStdout();
  EXPECT_EQ(NR_New(kF, 16000, 50, &cur), nullptr);
  EXPECT_NE(testing::internal::GetCapturedStdout().find("QRVN_TSL Error in NR_New() 389"), std::string::npos);
}
