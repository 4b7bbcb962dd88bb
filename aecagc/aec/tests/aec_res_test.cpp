// Residual-echo suppressor: its prediction and gain against plain double-precision versions of
// their formulas, and its tracking on synthetic spectra where the residual echo is a delayed,
// scaled copy of the reference power.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

#include "aec/aec_res.h"
#include "aec/aec_rmatrix.h"
#include "aec_unit_rig.h"

namespace {

const uint32_t kS = 128, kK = kS + 1, kL = 6;

struct Lcg {
  uint32_t s;
  float next() {  // uniform in [-0.5, 0.5)
    s = s * 1664525u + 1013904223u;
    return static_cast<float>(s >> 8) / 16777216.0f - 0.5f;
  }
};

// One reference spectrum slot X[0][0] the suppressor reads, as the correlation matrix holds it.
struct Reference {
  std::vector<kiss_fft_cpx> X = std::vector<kiss_fft_cpx>(kK);
  kiss_fft_cpx *Xp = X.data();
  kiss_fft_cpx **Xpp = &Xp;
  aec_rmatrix rm{};
  Reference() {
    rm.X = &Xpp;
    rm.refActive = 1;
  }
};

AecUnitRig *rigFor() {
  AecUnitRig *r = new AecUnitRig;
  r->cfg.frameShift = kS;
  r->cfg.taps = 4;
  r->cfg.resSupp = 1;
  r->cfg.resTaps = kL;
  r->derive();
  r->place(AEC_RES_LocMemSizeGet(&r->cfg), 8);
  return r;
}

// Verifies the prediction Rhat[k] = sum_l G_l[k] P_X(t - l)[k] over the ring of the last L
// frames (hand-set G, no tracking: step 0) and the gain min(max(1 - beta Rhat / |E|^2, resFloor),
// cap) in a table of cases. Without an echo estimate the frame is not far-end-only: beta =
// resOver, no cap. With an echo estimate that is the microphone's (coherence 1) and G large
// enough that Rhat explains the error: beta = resOverFar and every bin at most resFarGain.
// Relative 1e-5: sums of six float products.
TEST(AecRes, PredictionAndGainMatchTheirFormulas) {
  struct Case {
    const char *name;
    float gScale, yScale;  // G around gScale; Y = yScale E
    bool farOnly;
  } const cases[] = {{"near end", 0.5f, 0.0f, false}, {"far end only", 60.0f, 3.0f, true}};
  for (const Case &c : cases) {
    std::unique_ptr<AecUnitRig> rig(rigFor());
    rig->cfg.resOver = 0.7f;
    rig->cfg.resOverFar = 0.01f;
    rig->cfg.resFarGain = 0.3f;
    rig->cfg.resFarMic = 0.5f;
    rig->cfg.resStep = 0.0f;
    Reference ref;
    aec_res *r = AEC_RES_New(&rig->cfg, &ref.rm, &rig->loc);
    ASSERT_NE(r, nullptr) << c.name;
    Lcg rnd{5};
    for (uint32_t i = 0; i < kL * kK; i++) r->G[i] = c.gScale * (1 + rnd.next());
    const std::vector<float> G0(r->G, r->G + kL * kK);
    std::vector<std::vector<double>> P;  // P[t][k], newest last
    std::vector<float> E(2 * kK), Y(2 * kK);
    for (int t = 0; t < 9; t++) {
      P.emplace_back(kK);
      for (uint32_t k = 0; k < kK; k++) {
        ref.X[k] = {rnd.next(), rnd.next()};
        P.back()[k] = std::pow(ref.X[k].r, 2) + std::pow(ref.X[k].i, 2);
        E[2 * k] = 4 * rnd.next();
        E[2 * k + 1] = 4 * rnd.next();
        Y[2 * k] = c.yScale * E[2 * k];
        Y[2 * k + 1] = c.yScale * E[2 * k + 1];
      }
      AEC_RES_Proc(r, E.data(), Y.data());
      ref.rm.frameCount++;  // the driver advances it once per frame
    }
    EXPECT_EQ(r->echo >= rig->cfg.resFar && r->far >= rig->cfg.resFarMic, c.farOnly) << c.name;
    const double beta = c.farOnly ? 0.01 : 0.7, cap = c.farOnly ? 0.3 : 1.0;
    int capped = 0;
    for (uint32_t k = 0; k < kK; k++) {
      double Rhat = 0;
      for (uint32_t l = 0; l < kL; l++) Rhat += G0[l * kK + k] * P[P.size() - 1 - l][k];
      EXPECT_NEAR(r->Rhat[k], Rhat, 1e-5 * Rhat) << c.name << " " << k;
      const double V = std::pow(E[2 * k], 2) + std::pow(E[2 * k + 1], 2);
      const double g = std::min(std::max(1 - beta * Rhat / V, static_cast<double>(rig->cfg.resFloor)), cap);
      EXPECT_NEAR(r->g[k], g, 1e-5) << c.name << " " << k;
      capped += g == cap;
    }
    EXPECT_EQ(capped > static_cast<int>(kK / 2), c.farOnly) << c.name;  // the cap acts in far-end-only frames
    EXPECT_EQ(std::vector<float>(r->G, r->G + kL * kK), G0) << c.name;  // nothing tracked
  }
}

// Verifies the tracking in a table of cases. Echo alone: the error is the reference power of two
// frames ago times 0.3 (|E|^2 = 0.3 P_X(t - 2)) and coheres with the echo estimate, so after
// 300 frames G_2 is near 0.3, the rest near 0, the residual explains the error and the far-end
// gain drives every bin to the floor. Near end alone: the same error with no echo estimate, so
// nothing is learnt and every bin passes (gain 1).
TEST(AecRes, TracksTheResidualOnlyWhereTheEchoEstimateCoheres) {
  struct Case {
    const char *name;
    bool echo;
  } const cases[] = {{"echo alone", true}, {"near end alone", false}};
  for (const Case &c : cases) {
    std::unique_ptr<AecUnitRig> rig(rigFor());
    Reference ref;
    aec_res *r = AEC_RES_New(&rig->cfg, &ref.rm, &rig->loc);
    ASSERT_NE(r, nullptr) << c.name;
    Lcg rnd{9};
    std::vector<std::vector<kiss_fft_cpx>> hist;
    std::vector<float> E(2 * kK), Y(2 * kK);
    for (int t = 0; t < 300; t++) {
      for (uint32_t k = 0; k < kK; k++) ref.X[k] = {rnd.next(), rnd.next()};
      hist.push_back(ref.X);
      const std::vector<kiss_fft_cpx> &Xd = hist[hist.size() >= 3 ? hist.size() - 3 : 0];
      const float a = hist.size() >= 3 ? std::sqrt(0.3f) : 0.0f;
      for (uint32_t k = 0; k < kK; k++) {
        E[2 * k] = a * Xd[k].r;
        E[2 * k + 1] = a * Xd[k].i;
        Y[2 * k] = c.echo ? 2 * E[2 * k] : 0.0f;  // an echo estimate of twice the residual
        Y[2 * k + 1] = c.echo ? 2 * E[2 * k + 1] : 0.0f;
      }
      AEC_RES_Proc(r, E.data(), Y.data());
      ref.rm.frameCount++;  // the driver advances it once per frame
    }
    int learnt = 0, atFloor = 0, passed = 0;
    for (uint32_t k = 0; k < kK; k++) {
      const float *Gk = r->G + k;  // G_l[k] at Gk[l * kK]
      learnt += std::fabs(Gk[2 * kK] - 0.3f) < 0.03f && Gk[kK] < 0.03f && Gk[3 * kK] < 0.03f;
      atFloor += r->g[k] == rig->cfg.resFloor;
      passed += r->g[k] == 1.0f;
    }
    if (c.echo) {
      EXPECT_GT(learnt, static_cast<int>(0.9 * kK)) << c.name;
      EXPECT_GT(r->echo, rig->cfg.resFar) << c.name;
      EXPECT_GT(atFloor, static_cast<int>(0.9 * kK)) << c.name;
    } else {
      EXPECT_EQ(learnt, 0) << c.name;
      EXPECT_EQ(passed, static_cast<int>(kK)) << c.name;
    }
  }
}

// Verifies that a configuration of no taps and no resTaps still gets one frame of history: the
// suppressor is sized for it and a frame stays inside its block (the sanitizer build checks).
TEST(AecRes, ZeroTapsKeepOneFrameOfHistory) {
  std::unique_ptr<AecUnitRig> rig(rigFor());
  rig->cfg.taps = 0;
  rig->cfg.resTaps = 0;
  rig->place(AEC_RES_LocMemSizeGet(&rig->cfg), 8);
  Reference ref;
  aec_res *r = AEC_RES_New(&rig->cfg, &ref.rm, &rig->loc);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->L, 1);
  std::vector<float> E(2 * kK, 0.5f), Y(2 * kK, 0.25f);
  for (int t = 0; t < 3; t++, ref.rm.frameCount++) AEC_RES_Proc(r, E.data(), Y.data());
  EXPECT_EQ(r->head, 0);
}

// Verifies the start-up step's schedule mu(n) = resStep (1 + (K - 1)(1 - n / N)) against the
// plain step: two suppressors see the same coherent echo frames, each with G zeroed before every
// frame, so that one frame's update G = mu |E|^2 P_X(t - l) / (sum_l P_X^2 + delta) is linear in
// mu and the keyed one's is f(n) times the plain one's, f = 3, 2.6, ... for K = 3 and N = 5
// frames of far-end activity, n counting only frames with an active reference (frames 2 and 3
// have none and hold it), 1 from n = N on, and 3 again after a reset. Relative 1e-5.
TEST(AecRes, StartupStepFallsLinearlyOverFarEndFrames) {
  std::unique_ptr<AecUnitRig> rig(rigFor());
  const uint32_t size = AEC_RES_LocMemSizeGet(&rig->cfg);
  rig->place(2 * size, 8);
  Reference ref;
  aec_res *plain = AEC_RES_New(&rig->cfg, &ref.rm, &rig->loc);
  aec_cfg keyed = rig->cfg;
  keyed.resStartup = 3.0f;
  keyed.resStartupTime = 5.0f * kS / keyed.fs;
  aec_res *fast = AEC_RES_New(&keyed, &ref.rm, &rig->loc);
  ASSERT_NE(plain, nullptr);
  ASSERT_NE(fast, nullptr);
  EXPECT_EQ(fast->startFrames, 5u);
  EXPECT_EQ(plain->startFrames, 0u);
  Lcg rnd{3};
  std::vector<float> E(2 * kK), Y(2 * kK);
  const double want[] = {3, 2.6, 2.2, 2.2, 2.2, 1.8, 1.4, 1, 1, 3};  // n = 0 1 2 2 2 3 4 5 6, reset
  for (int t = 0; t < 10; t++, ref.rm.frameCount++) {
    if (t == 9) {
      AEC_RES_Reset(plain);
      AEC_RES_Reset(fast);
    }
    ref.rm.refActive = t != 2 && t != 3;
    for (uint32_t k = 0; k < kK; k++) {
      ref.X[k] = {rnd.next(), rnd.next()};
      E[2 * k] = rnd.next();
      E[2 * k + 1] = rnd.next();
      Y[2 * k] = 2 * E[2 * k];
      Y[2 * k + 1] = 2 * E[2 * k + 1];
    }
    std::fill(plain->G, plain->G + kL * kK, 0.0f);
    std::fill(fast->G, fast->G + kL * kK, 0.0f);
    AEC_RES_Proc(plain, E.data(), Y.data());
    AEC_RES_Proc(fast, E.data(), Y.data());
    int compared = 0;
    for (uint32_t i = 0; i < kL * kK; i++) {
      if (plain->G[i] <= 0.0f) continue;
      compared++;
      EXPECT_NEAR(fast->G[i] / plain->G[i], want[t], 1e-5 * want[t]) << "frame " << t << " at " << i;
      if (want[t] == 1) {
        EXPECT_EQ(fast->G[i], plain->G[i]) << "frame " << t << " at " << i;
      }
    }
    EXPECT_GE(compared, static_cast<int>(kK)) << "frame " << t;  // the frame tracked
  }
}

}  // namespace

namespace {

// Complex Gaussian bin of power 1 (Box-Muller on the seeded generator).
void gaussianPair(Lcg &rnd, float *re, float *im) {
  const double u1 = rnd.next() + 0.5 + 1e-9, u2 = rnd.next() + 0.5;
  const double m = std::sqrt(-std::log(u1)), ph = 2 * M_PI * u2;
  *re = static_cast<float>(m * std::cos(ph));
  *im = static_cast<float>(m * std::sin(ph));
}

// Verifies the comfort noise on stationary noise of power 1 per bin with no reference: in bins
// the gain gates (set to resFloor by hand after each frame) the output power averages c^2 times
// the noise power (the tracked minimum times its bias; within 1.5 dB, the host measures 0.2 dB
// above) times the overlap-add's gain, while ungated bins pass untouched; and the noise is the
// same for two instances and again after a reset.
TEST(AecRes, ComfortNoiseRestoresTheBackgroundWhereTheGainGates) {
  std::unique_ptr<AecUnitRig> rig(rigFor());
  rig->cfg.resComfort = 0.5f;
  const uint32_t size = AEC_RES_LocMemSizeGet(&rig->cfg);
  rig->place(2 * size, 8);
  Reference ref;
  ref.rm.refActive = 0;
  aec_res *a = AEC_RES_New(&rig->cfg, &ref.rm, &rig->loc), *b = AEC_RES_New(&rig->cfg, &ref.rm, &rig->loc);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  Lcg rnd{21};
  std::vector<float> E(2 * kK), Y(2 * kK, 0.0f), Sa(2 * kK), Sb(2 * kK), first;
  double gatedPower = 0, estimate = 0;
  int frames = 0;
  bool untouched = true, same = true;
  for (int t = 0; t < 600; t++, ref.rm.frameCount++) {
    for (uint32_t k = 0; k < kK; k++) gaussianPair(rnd, &E[2 * k], &E[2 * k + 1]);
    AEC_RES_Proc(a, E.data(), Y.data());
    AEC_RES_Proc(b, E.data(), Y.data());
    for (uint32_t k = 0; k < kK; k++) a->g[k] = b->g[k] = k % 2 ? rig->cfg.resFloor : 1.0f;
    Sa = E;
    Sb = E;
    AEC_RES_Apply(a, Sa.data(), E.data());
    AEC_RES_Apply(b, Sb.data(), E.data());
    same = same && Sa == Sb;
    if (t == 0) first = Sa;
    if (t < 100) continue;  // the tracker settles
    for (uint32_t k = 1; k + 1 < kK; k++) {
      if (k % 2 == 0) {
        untouched = untouched && Sa[2 * k] == E[2 * k] && Sa[2 * k + 1] == E[2 * k + 1];
      } else {
        gatedPower += Sa[2 * k] * Sa[2 * k] + Sa[2 * k + 1] * Sa[2 * k + 1];
        estimate += a->N[k];
      }
    }
    frames++;
  }
  const double gatedBins = frames * ((kK - 2) / 2.0);
  printf("gated bins %.2f dB re the noise, tracked background %.2f dB\n", 10 * std::log10(gatedPower / gatedBins),
         10 * std::log10(estimate / gatedBins));
  EXPECT_TRUE(untouched);
  EXPECT_TRUE(same);
  // c^2 of the noise, times the overlap-add's gain: the transform's window is not applied here
  EXPECT_NEAR(10 * std::log10(gatedPower / gatedBins), 20 * std::log10(0.5) + 10 * std::log10(a->olaGain), 1.5);
  AEC_RES_Reset(a);
  ref.rm.frameCount = 0;
  // the first frame again
  Lcg again{21};
  for (uint32_t k = 0; k < kK; k++) gaussianPair(again, &E[2 * k], &E[2 * k + 1]);
  AEC_RES_Proc(a, E.data(), Y.data());
  for (uint32_t k = 0; k < kK; k++) a->g[k] = k % 2 ? rig->cfg.resFloor : 1.0f;
  Sa = E;
  AEC_RES_Apply(a, Sa.data(), E.data());
  EXPECT_EQ(Sa, first);
}

}  // namespace
