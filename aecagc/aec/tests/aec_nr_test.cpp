#include "aec/aec_nr.h"

#include <math.h>
#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "aec_unit_rig.h"

namespace {

// A configuration with the noise reducer's built-in defaults for frames of S samples, and a
// locator whose local region is exactly `local` bytes of an 8-aligned buffer.
struct NrFixture {
  aec_cfg cfg;
  std::vector<uint64_t> mem;
  aec_mem_locator loc;

  explicit NrFixture(int S, uint16_t L = 2) {
    memset(&cfg, 0, sizeof cfg);
    cfg.frameShift = static_cast<uint16_t>(S);
    nrCfgSet(&cfg, L);
    setLocal(AEC_NR_LocMemSizeGet(&cfg));
  }
  void setLocal(uint32_t local) {
    mem.assign(local / 8 + 1, 0xa5a5a5a5a5a5a5a5ull);
    memset(&loc, 0, sizeof loc);
    loc.locBase = reinterpret_cast<uint8_t *>(mem.data());
    loc.locTotal = local;
  }
};

// Plain double-precision MCRA noise reducer for one bin sequence, written from the method's
// description: the reference the float implementation is checked against.
struct RefNr {
  int L;
  bool started = false;
  long n = 0;
  std::vector<double> S, Smin, Stmp, p, lambdaD;
  explicit RefNr(int K, int Lwin) : L(Lwin), S(K), Smin(K), Stmp(K), p(K), lambdaD(K) {}

  // returns the gain of every bin
  std::vector<double> proc(const std::vector<double> &P, const std::vector<double> &H) {
    const double as = 0.6, ad = 0.8, ap = 0.1, delta = 5.0, Gn = 0.3;
    const double xin = pow(10.0, -2.5), gmin = pow(10.0, -1.2);
    ++n;
    const size_t K = P.size();
    for (size_t k = 0; k < K; ++k) {
      if (!started) {
        S[k] = Smin[k] = Stmp[k] = lambdaD[k] = P[k];
        continue;
      }
      S[k] = as * S[k] + (1 - as) * P[k];
      if (n % L != 0) {
        Smin[k] = std::min(Smin[k], S[k]);
        Stmp[k] = std::min(Stmp[k], S[k]);
      } else {
        Smin[k] = std::min(Stmp[k], S[k]);
        Stmp[k] = S[k];
      }
      p[k] = ap * p[k] + (S[k] / Smin[k] > delta ? 1 - ap : 0.0);
      const double a = ad + (1 - ad) * p[k];
      lambdaD[k] = a * lambdaD[k] + (1 - a) * P[k];
    }
    std::vector<double> g(K);
    for (size_t k = 0; k < K; ++k) {
      double r = P[k] / lambdaD[k];
      double q;
      if (r < 40) {
        q = r > 1 ? r - 1 : 0;
      } else {
        r = 40;
        q = 39;
      }
      const double xi = started ? std::max((1 - Gn) * H[k] / lambdaD[k] + Gn * q, xin) : (1 - Gn) + Gn * q;
      const double Lw = xi / (xi + 1);
      g[k] = std::max(Lw * refGainFactor(r * Lw), gmin);
    }
    started = true;
    return g;
  }
};

// Verifies that the first frame starts every tracker at the frame's own power and applies
// g = max(gmin, L * gainFactor(L)) with L = 0.7 / 1.7 to every bin (r = 1, xi = 1 - nrGamma).
TEST(AecNr, FirstFrameGainIsNeutralPriorGain) {
  NrFixture f(8);
  aec_nr *nr = AEC_NR_New(&f.cfg, &f.loc);
  ASSERT_NE(nr, nullptr);
  EXPECT_EQ(nr->started, 0);
  const int K = 9;
  std::vector<float> E(2 * K), H(K, 123.f);  // H must not matter on the first frame
  for (int k = 0; k < K; ++k) {
    E[2 * k] = 0.01f * static_cast<float>(k + 1);
    E[2 * k + 1] = -0.003f * static_cast<float>(k * k);
  }
  AEC_NR_Proc(nr, E.data(), H.data());
  const double L = 0.7 / 1.7;
  const double g = L * refGainFactor(L);  // 0.63207
  EXPECT_NEAR(g, 0.63207, 1e-5);
  for (int k = 0; k < K; ++k) {
    // float products around a table lookup: 1e-5 relative
    EXPECT_NEAR(nr->out[2 * k], g * E[2 * k], 1e-5 * fabs(E[2 * k]) + 1e-12) << "bin " << k;
    EXPECT_NEAR(nr->out[2 * k + 1], g * E[2 * k + 1], 1e-5 * fabs(E[2 * k + 1]) + 1e-12) << "bin " << k;
    const float P = E[2 * k] * E[2 * k] + E[2 * k + 1] * E[2 * k + 1];
    EXPECT_EQ(nr->S[k], P);
    EXPECT_EQ(nr->Smin[k], P);
    EXPECT_EQ(nr->Stmp[k], P);
    EXPECT_EQ(nr->lambdaD[k], P);
    EXPECT_EQ(nr->p[k], 0.f);
  }
  EXPECT_EQ(nr->started, 1);
  EXPECT_EQ(nr->frameCount, 1u);
}

// Verifies the recursions over many frames against the double-precision reference, for window
// lengths 1, 2 and 3, on a noise floor with bursts so that speech presence, the minimum window,
// the gain floor and gains above 1 all occur.
TEST(AecNr, TracksDoublePrecisionReference) {
  const int S = 32, K = S + 1;
  for (uint16_t Lwin : {1, 2, 3}) {
    const unsigned seed = 1234u + Lwin;
    SCOPED_TRACE("nrMcraL " + std::to_string(Lwin) + " seed " + std::to_string(seed));
    NrFixture f(S, Lwin);
    aec_nr *nr = AEC_NR_New(&f.cfg, &f.loc);
    ASSERT_NE(nr, nullptr);
    RefNr ref(K, Lwin);
    std::mt19937 rng(seed);
    std::normal_distribution<float> gauss(0.f, 1.f);
    std::vector<float> E(2 * K), H(K);
    std::vector<double> P(K), Hd(K);
    double gMin = 1e9, gMax = 0;
    for (int t = 0; t < 40; ++t) {
      const bool burst = (t / 5) % 2 == 1;
      for (int k = 0; k < K; ++k) {
        const float amp = (burst && k % 3 == 0) ? 30.f : 0.1f;
        E[2 * k] = amp * gauss(rng);
        E[2 * k + 1] = amp * gauss(rng);
        P[k] = static_cast<double>(E[2 * k]) * E[2 * k] + static_cast<double>(E[2 * k + 1]) * E[2 * k + 1];
        Hd[k] = H[k];
      }
      AEC_NR_Proc(nr, E.data(), H.data());
      const std::vector<double> g = ref.proc(P, Hd);
      for (int k = 0; k < K; ++k) {
        // float recursions over 40 frames against double: 2e-4 relative to the input bin
        const double tol = 2e-4 * g[k] * (fabs(E[2 * k]) + fabs(E[2 * k + 1])) + 1e-12;
        ASSERT_NEAR(nr->out[2 * k], g[k] * E[2 * k], tol) << "frame " << t << " bin " << k;
        ASSERT_NEAR(nr->out[2 * k + 1], g[k] * E[2 * k + 1], tol) << "frame " << t << " bin " << k;
        ASSERT_NEAR(nr->Smin[k], ref.Smin[k], 2e-4 * ref.Smin[k]) << "frame " << t << " bin " << k;
        gMin = std::min(gMin, g[k]);
        gMax = std::max(gMax, g[k]);
        // the post-filter hands back the power of its enhanced spectrum; g^2 P stands in for it
        H[k] = static_cast<float>(g[k] * g[k] * P[k]);
      }
    }
    EXPECT_NEAR(gMin, 0.06309573, 1e-7);  // the floor is reached
    EXPECT_GT(gMax, 1.0);                 // and there is no ceiling
  }
}

// Verifies the minimum window with nrMcraL = 2: on odd frame counts Smin keeps the lowest
// smoothed power, on even counts it restarts from the last window's minimum, so a dip is
// forgotten two windows later.
TEST(AecNr, MinimumWindowRestartsOnEvenFrames) {
  NrFixture f(1, 2);
  aec_nr *nr = AEC_NR_New(&f.cfg, &f.loc);
  ASSERT_NE(nr, nullptr);
  struct Frame {
    float amp;  // bin 0 real part; bin 1 silent
    double S, Smin, Stmp;  // by hand: S = 0.6 S + 0.4 amp^2 from the second frame on
  };
  const Frame frames[] = {
      {1.f, 1.0, 1.0, 1.0},                   // n = 1: trackers start at P
      {0.1f, 0.604, 0.604, 0.604},            // n = 2: restart, min(Stmp, S)
      {2.f, 1.9624, 0.604, 0.604},            // n = 3: running minima keep the dip
      {2.f, 2.77744, 0.604, 2.77744},         // n = 4: restart from the window holding the dip
      {2.f, 3.266464, 0.604, 2.77744},        // n = 5
      {2.f, 3.5598784, 2.77744, 3.5598784},   // n = 6: the dip is forgotten
  };
  int n = 0;
  for (const Frame &fr : frames) {
    ++n;
    const float E[4] = {fr.amp, 0.f, 0.f, 0.f};
    const float H[2] = {0.f, 0.f};
    AEC_NR_Proc(nr, E, H);
    // a few float roundings of the recursion: 1e-6 relative
    EXPECT_NEAR(nr->S[0], fr.S, 1e-6 * fr.S) << "frame count " << n;
    EXPECT_NEAR(nr->Smin[0], fr.Smin, 1e-6 * fr.Smin) << "frame count " << n;
    EXPECT_NEAR(nr->Stmp[0], fr.Stmp, 1e-6 * fr.Stmp) << "frame count " << n;
  }
}

// Verifies that a bin that stays silent (lambdaD = 0, P = 0, so r = 0/0) takes r = 40 and never
// turns the output into a not-a-number.
TEST(AecNr, SilentBinStaysZero) {
  NrFixture f(4);
  aec_nr *nr = AEC_NR_New(&f.cfg, &f.loc);
  ASSERT_NE(nr, nullptr);
  const float E[10] = {0.5f, 0.1f, 0.f, 0.f, 0.2f, -0.3f, 0.f, 0.f, 0.f, 0.f};
  const float H[5] = {0.f, 0.f, 0.f, 0.f, 0.f};
  for (int t = 0; t < 4; ++t) AEC_NR_Proc(nr, E, H);
  for (int k : {1, 3, 4}) {
    EXPECT_EQ(nr->out[2 * k], 0.f) << "bin " << k;
    EXPECT_EQ(nr->out[2 * k + 1], 0.f) << "bin " << k;
  }
  for (int k = 0; k < 10; ++k) EXPECT_TRUE(std::isfinite(nr->out[k])) << k;
}

// Verifies that the smoothers decaying through digital silence after loud input end at exact
// zeros, never on subnormal floats (which would slow every later frame), and that the output
// stays silent: 2000 frames take S, p and lambdaD from about 1 far below FLT_MIN.
TEST(AecNr, SilenceAfterLoudInputLeavesNoSubnormals) {
  NrFixture f(4);
  aec_nr *nr = AEC_NR_New(&f.cfg, &f.loc);
  ASSERT_NE(nr, nullptr);
  const float loud[10] = {0.5f, 0.1f, -0.7f, 0.4f, 0.2f, -0.3f, 0.9f, 0.1f, -0.6f, 0.f};
  const float zero[10] = {}, H[5] = {};
  for (int t = 0; t < 50; ++t) AEC_NR_Proc(nr, loud, H);
  for (int t = 0; t < 2000; ++t) AEC_NR_Proc(nr, zero, H);
  auto normalOrZero = [](float v) { return v == 0.f || std::fabs(v) >= FLT_MIN; };
  for (int k = 0; k < 5; ++k) {
    EXPECT_TRUE(normalOrZero(nr->S[k]) && normalOrZero(nr->Smin[k]) && normalOrZero(nr->Stmp[k]) &&
                normalOrZero(nr->p[k]) && normalOrZero(nr->lambdaD[k]))
        << "bin " << k << " S " << nr->S[k] << " p " << nr->p[k] << " lambdaD " << nr->lambdaD[k];
    EXPECT_EQ(nr->out[2 * k], 0.f) << "bin " << k;
    EXPECT_EQ(nr->out[2 * k + 1], 0.f) << "bin " << k;
  }
}

// Verifies creation: the sizing covers every allocation exactly, each failing step prints its
// banner number before "AEC_NR_New [122] fail", and bad arguments are refused.
TEST(AecNr, CreationSizesAndFailures) {
  const int S = 16;
  const uint32_t K4 = (4 * (S + 1) + 7) & ~7u;
  NrFixture f(S);
  ASSERT_NE(AEC_NR_New(&f.cfg, &f.loc), nullptr);
  EXPECT_EQ(f.loc.locOffset, f.loc.locTotal);
  EXPECT_EQ(AEC_NR_ShareMemSizeGet(&f.cfg), 0u);

  const uint32_t rec = (sizeof(aec_nr) + 7) & ~7u;
  const int steps[] = {97, 102, 104, 106, 108, 110, 112, 114, 116};
  for (int i = 0; i < 9; ++i) {
    // room for the allocations before step i only
    f.setLocal(i == 0 ? 0 : rec + K4 * static_cast<uint32_t>(i - 1));
    testing::internal::CaptureStdout();
    EXPECT_EQ(AEC_NR_New(&f.cfg, &f.loc), nullptr);
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_NE(log.find("Error in AEC_NR_New() " + std::to_string(steps[i])), std::string::npos) << log;
    EXPECT_NE(log.find("AEC_NR_New(): " + std::to_string(steps[i]) + " point is NULL."), std::string::npos);
    EXPECT_NE(log.find("AEC_NR_New [122] fail\r\n"), std::string::npos);
  }

  NrFixture zero(S, 0);
  testing::internal::CaptureStdout();
  EXPECT_EQ(AEC_NR_New(&zero.cfg, &zero.loc), nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "AEC_NR_New [94] params error\r\n");
  EXPECT_EQ(zero.loc.locOffset, 0u);
  testing::internal::CaptureStdout();
  EXPECT_EQ(AEC_NR_New(nullptr, &f.loc), nullptr);
  EXPECT_EQ(AEC_NR_New(&f.cfg, nullptr), nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "AEC_NR_New [92] params error\r\nAEC_NR_New [92] params error\r\n");
}

}  // namespace
