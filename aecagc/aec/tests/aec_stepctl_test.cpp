// Step control of the adaptive filter: the partition-aware normalisation and the double-talk
// guard against plain double-precision versions of their formulas, on hand-set spectra.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

#include "aec/aec_afilter.h"
#include "aec/aec_rmatrix.h"
#include "aec/aec_stepctl.h"
#include "aec_unit_rig.h"

namespace {

const uint32_t kS = 128, kK = kS + 1, kT = 4;

// Spectra the controller reads: T + 1 reference spectra, the one-block estimate Rxx and its
// regularised form Rreg, the error E and the echo estimate Y, all seeded.
struct Spectra {
  std::vector<std::vector<kiss_fft_cpx>> X;
  std::vector<kiss_fft_cpx> Rxx, Rreg, E, Y;
  std::vector<kiss_fft_cpx *> Xp;
  std::vector<kiss_fft_cpx **> Xpp;
  aec_rmatrix rm{};
  aec_afilter f{};
  explicit Spectra(uint32_t seed) : X(kT + 1, std::vector<kiss_fft_cpx>(kK)), Rxx(kK), Rreg(kK), E(kK), Y(kK) {
    uint32_t s = seed;
    auto next = [&s] {
      s = s * 1664525u + 1013904223u;
      return static_cast<float>(s >> 8) / 16777216.0f - 0.5f;
    };
    for (auto &x : X)
      for (auto &v : x) v = {next(), next()};
    for (uint32_t k = 0; k < kK; k++) {
      Rxx[k] = {0.1f + 0.05f * next(), 0};
      Rreg[k] = {Rxx[k].r + 0.01f, 0};
      E[k] = {next(), next()};
      Y[k] = {2 * next(), 2 * next()};
    }
    for (auto &x : X) Xp.push_back(x.data());
    for (auto &p : Xp) Xpp.push_back(&p);
    rm.X = Xpp.data();
    rm.Rxx = Rxx.data();
    rm.Rreg = Rreg.data();
    f.E = f.Ep = E.data();
    f.Y = Y.data();
    f.rm = &rm;
  }
};

AecUnitRig *rigFor(uint8_t partNorm, uint8_t guard) {
  AecUnitRig *r = new AecUnitRig;
  r->cfg.frameShift = kS;
  r->cfg.taps = kT;
  r->cfg.miuPartNorm = partNorm;
  r->cfg.dtGuard = guard;
  r->cfg.dtWarmup = 0;
  r->derive();
  r->place(AEC_STEPCTL_LocMemSizeGet(&r->cfg), 8);
  return r;
}

// Verifies the normalisation by the power of all partitions: E is scaled per bin by
// Rreg / (sum_t |X_t|^2 + taps (Rreg - Rxx)), so the filter's update divides by the whole
// input power, to float precision (relative 1e-5: sums of four products in float).
TEST(AecStepctl, PartitionNormalisationMatchesItsFormula) {
  std::unique_ptr<AecUnitRig> r(rigFor(1, 0));
  aec_stepctl *sc = AEC_STEPCTL_New(&r->cfg, &r->loc);
  ASSERT_NE(sc, nullptr);
  Spectra sp(7);
  AEC_STEPCTL_Proc(sc, &sp.f);
  ASSERT_EQ(sp.f.Ep, sc->Emu);
  for (uint32_t k = 0; k < kK; k++) {
    double D = kT * (static_cast<double>(sp.Rreg[k].r) - sp.Rxx[k].r);
    for (uint32_t t = 0; t < kT; t++) D += std::pow(sp.X[t][k].r, 2) + std::pow(sp.X[t][k].i, 2);
    const double g = sp.Rreg[k].r / D;
    EXPECT_NEAR(sc->Emu[k].r, g * sp.E[k].r, 1e-5 * std::fabs(g * sp.E[k].r) + 1e-9) << k;
    EXPECT_NEAR(sc->Emu[k].i, g * sp.E[k].i, 1e-5 * std::fabs(g * sp.E[k].i) + 1e-9) << k;
  }
}

// Verifies the double-talk guard: from a leakage of 1, one frame's error-to-echo ratio q pulls
// the leakage down to 1 + 0.3 (q - 1) (q < 1 here), and each bin's error is scaled by
// min(1, 4 eta |Y|^2 / |E|^2); a frame whose error then jumps 100-fold (the near end starts)
// lifts the leakage only by frameShift / (dtHold fs) of the jump and shrinks the steps.
TEST(AecStepctl, GuardFollowsTheLeakageAndShrinksStepsInDoubleTalk) {
  std::unique_ptr<AecUnitRig> r(rigFor(0, 1));
  aec_stepctl *sc = AEC_STEPCTL_New(&r->cfg, &r->loc);
  ASSERT_NE(sc, nullptr);
  Spectra sp(11);
  double sE = 0, sY = 0;
  for (uint32_t k = 0; k < kK; k++) {
    sE += std::pow(sp.E[k].r, 2) + std::pow(sp.E[k].i, 2);
    sY += std::pow(sp.Y[k].r, 2) + std::pow(sp.Y[k].i, 2);
  }
  const double q = sE / sY, eta = 1 + 0.3 * (q - 1);
  ASSERT_LT(q, 1);
  AEC_STEPCTL_Proc(sc, &sp.f);
  EXPECT_NEAR(sc->eta, eta, 1e-5);
  double sum = 0;
  for (uint32_t k = 0; k < kK; k++) {
    const double PE = std::pow(sp.E[k].r, 2) + std::pow(sp.E[k].i, 2);
    const double PY = std::pow(sp.Y[k].r, 2) + std::pow(sp.Y[k].i, 2);
    const double mu = std::min(1.0, 4 * eta * PY / PE);
    EXPECT_NEAR(sc->Emu[k].r, mu * sp.E[k].r, 1e-5) << k;
    sum += mu;
  }
  for (auto &e : sp.E) e = {10 * e.r, 10 * e.i};
  AEC_STEPCTL_Proc(sc, &sp.f);
  const double up = static_cast<double>(kS) / (r->cfg.dtHold * r->cfg.fs);
  EXPECT_NEAR(sc->eta, eta + up * (100 * q - eta), 1e-4);
  double after = 0;
  for (uint32_t k = 0; k < kK; k++) after += sc->Emu[k].r / (sp.E[k].r != 0 ? sp.E[k].r : 1);
  EXPECT_LT(after, 0.5 * sum);
}

}  // namespace
