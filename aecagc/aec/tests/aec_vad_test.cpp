#include "aec/aec_vad.h"

#include <cmath>
#include <complex>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "aec/aec_rmatrix.h"
#include "aec_unit_rig.h"

namespace {

// The shared rig at frameShift S with one tap, placing one object of each kind used.
struct VadRig : AecUnitRig {
  explicit VadRig(int S, int R = 1, int preemph = 1) {
    cfg.frameShift = static_cast<uint16_t>(S);
    cfg.refChan = static_cast<uint16_t>(R);
    cfg.taps = 1;
    cfg.preemphFlag = static_cast<uint8_t>(preemph);
    derive();
  }
  aec_vad *makeVad() {
    place(AEC_VAD_LocMemSizeGet(&cfg), AEC_VAD_ShareMemSizeGet(&cfg));
    return AEC_VAD_New(0, &cfg, &loc);
  }
  aec_rmatrix *makeMatrix() {
    place(AEC_RMATRIX_LocMemSizeGet(&cfg), AEC_RMATRIX_ShareMemSizeGet(&cfg));
    return AEC_RMATRIX_New(&cfg, &loc);
  }
};

// Verifies the reference detector's hysteresis through the correlation update: activation after
// refVadSil2Spe frames whose amplitude spread exceeds refVadAmTh (a quiet frame restarts the
// count), deactivation after refVadSpe2Sil quieter frames (a loud frame restarts the count).
TEST(AecVad, ReferenceDetectorHysteresis) {
  const int S = 64;
  const struct {
    int sil2spe, spe2sil;
  } cases[] = {{1, 30}, {3, 5}};
  for (const auto &c : cases) {
    VadRig rig(S, 2, /*preemph=*/0);
    rig.cfg.refVadFlag = 1;
    rig.cfg.refVadSil2Spe = static_cast<uint16_t>(c.sil2spe);
    rig.cfg.refVadSpe2Sil = static_cast<uint16_t>(c.spe2sil);
    aec_rmatrix *m = rig.makeMatrix();
    ASSERT_NE(m, nullptr);
    // u[n] = |x0[n]| + |x1[n]| alternating 0 and 2A on reference 0 has spread A: loud A = 40,
    // quiet A = 10, against the threshold 15 (all over 32768).
    std::vector<float> loud(2 * S, 0.f), quiet(2 * S, 0.f);
    for (int n = 0; n < S; n++) {
      loud[n] = (n & 1) ? 80.f : 0.f;
      quiet[n] = (n & 1) ? -20.f : 0.f;
    }
    auto frame = [&](const std::vector<float> &x) {
      AEC_RMATRIX_Update(m, x.data());
      return static_cast<int>(m->refActive);
    };
    std::string trace;
    for (int f = 0; f < c.sil2spe - 1; f++) trace += char('0' + frame(loud));
    if (c.sil2spe > 1) trace += char('0' + frame(quiet));  // restarts the on count
    for (int f = 0; f < c.sil2spe; f++) trace += char('0' + frame(loud));
    EXPECT_EQ(trace.back(), '1') << "sil2spe " << c.sil2spe << ": " << trace;
    EXPECT_EQ(trace.find('1'), trace.size() - 1) << "sil2spe " << c.sil2spe << ": " << trace;
    // Spe2Sil - 1 quiet frames, a loud one, then Spe2Sil quiet frames: off on the last only.
    std::string off;
    for (int f = 0; f < c.spe2sil - 1; f++) off += char('0' + frame(quiet));
    off += char('0' + frame(loud));
    for (int f = 0; f < c.spe2sil; f++) off += char('0' + frame(quiet));
    EXPECT_EQ(off, std::string(2 * c.spe2sil - 1, '1') + "0") << "spe2sil " << c.spe2sil;
  }
}

// Verifies that a constant reference without pre-emphasis has no amplitude spread and never
// turns the detector on, however large it is.
TEST(AecVad, ConstantReferenceNeverActivates) {
  VadRig rig(64, 1, /*preemph=*/0);
  rig.cfg.refVadFlag = 1;
  aec_rmatrix *m = rig.makeMatrix();
  ASSERT_NE(m, nullptr);
  const std::vector<float> dc(64, 30000.f);
  for (int f = 0; f < 5; f++) {
    AEC_RMATRIX_Update(m, dc.data());
    EXPECT_EQ(m->refActive, 0) << "frame " << f;
  }
}

// Band mean of |D[k]|^2 over bins s..e of the windowed block [prev, d], by a plain DFT in double.
double bandMicPower(const aec_cfg &cfg, const std::vector<float> &prev, const std::vector<float> &d) {
  const int S = cfg.frameShift, N = 2 * S;
  double sum = 0.0;
  for (int k = cfg.farendVadBinStart; k <= cfg.farendVadBinEnd; k++) {
    std::complex<double> X = 0;
    for (int n = 0; n < N; n++) {
      const double x = cfg.window[n] * (n < S ? prev[n] : d[n - S]);
      X += x * std::polar(1.0, -2.0 * M_PI * k * n / N);
    }
    sum += std::norm(X);
  }
  return sum / (cfg.farendVadBinEnd - cfg.farendVadBinStart + 1);
}

// One far-end detector frame with a flat enhanced spectrum of band power mS and a flat echo
// power mY; returns the flag.
struct FarEnd {
  VadRig rig{256};
  aec_vad *v = nullptr;
  std::vector<kiss_fft_cpx> Shat;
  std::vector<float> Py;
  FarEnd() : Shat(257), Py(257) { v = rig.makeVad(); }
  int frame(const std::vector<float> &d, double mS, double mY) {
    for (auto &s : Shat) s = {static_cast<float>(std::sqrt(mS)), 0.f};
    for (auto &p : Py) p = static_cast<float>(mY);
    AEC_VAD_Proc(v, d.data(), Shat.data(), Py.data());
    uint8_t flag = 9;
    AEC_VAD_Pop(v, &flag);
    return flag;
  }
};

// Verifies the far-end decision with the defaults: with echo present, output power above 0.004
// and attenuation below 20 dB is near-end activity (flag 0 at once); low output power or an
// attenuation of 20 dB or more turns the flag on (farendVadSil2Spe 1).
TEST(AecVad, FarEndNearActivityAndEchoDecisions) {
  FarEnd fe;
  ASSERT_NE(fe.v, nullptr);
  const unsigned seed = 11u;
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(-0.5f, 0.5f);
  std::vector<float> d(256);
  for (float &x : d) x = u(rng);
  const std::vector<float> zero(256, 0.f);
  ASSERT_EQ(fe.frame(d, 0.0, 0.0), 0);  // fills the previous block with d
  const double mD = bandMicPower(fe.rig.cfg, d, d);
  ASSERT_GT(mD / 50.0, 0.004) << "seed " << seed << ": the fixture needs a loud microphone";

  const double echo = 0.01, noEcho = 0.0;
  EXPECT_EQ(fe.frame(d, mD / 50.0, echo), 0) << "17 dB with output power above 0.004 is near";
  EXPECT_EQ(fe.frame(d, mD / 200.0, echo), 1) << "23 dB attenuation is echo only";
  EXPECT_EQ(fe.frame(d, mD / 50.0, echo), 0) << "near-end activity drops the flag at once";
  EXPECT_EQ(fe.frame(zero, 0.001, echo), 1) << "output power below 0.004 with echo present";
  EXPECT_EQ(fe.frame(zero, 0.001, noEcho), 0) << "without echo 0.001 exceeds 0.0005: near";
  EXPECT_EQ(fe.frame(zero, 0.0004, noEcho), 0) << "quiet output without echo keeps 0";
  EXPECT_EQ(fe.frame(zero, 0.0004, echo), 1);
}

// Verifies the release hysteresis: with the flag at 1 and no echo, it stays 1 for 29 frames and
// drops on the 30th; a frame with echo present restarts the count.
TEST(AecVad, FarEndReleasesAfterThirtyFramesWithoutEcho) {
  FarEnd fe;
  ASSERT_NE(fe.v, nullptr);
  const std::vector<float> zero(256, 0.f);
  ASSERT_EQ(fe.frame(zero, 0.0, 0.01), 1);
  std::string trace;
  for (int f = 0; f < 10; f++) trace += char('0' + fe.frame(zero, 0.0, 0.0));
  trace += char('0' + fe.frame(zero, 0.0, 0.01));
  for (int f = 0; f < 30; f++) trace += char('0' + fe.frame(zero, 0.0, 0.0));
  EXPECT_EQ(trace, std::string(40, '1') + "0");
  // Two pops without a frame in between give the same flag; a reset keeps it.
  uint8_t a = 9, b = 9;
  AEC_VAD_Reset(fe.v);
  AEC_VAD_Pop(fe.v, &a);
  AEC_VAD_Pop(fe.v, &b);
  EXPECT_EQ(a, 0);
  EXPECT_EQ(b, 0);
}

// Verifies that a band whose start lies above its end gives means of 0: no echo, no near-end
// activity, and the flag stays 0 however strong the spectra are.
TEST(AecVad, EmptyBandMeansNoEcho) {
  FarEnd fe;
  ASSERT_NE(fe.v, nullptr);
  const std::vector<float> zero(256, 0.f);
  fe.rig.cfg.farendVadBinStart = 100;
  fe.rig.cfg.farendVadBinEnd = 99;
  for (int f = 0; f < 3; f++) EXPECT_EQ(fe.frame(zero, 1.0, 100.0), 0);
  fe.rig.cfg.farendVadBinEnd = 100;
  EXPECT_EQ(fe.frame(zero, 0.0, 100.0), 1);
}

// Verifies that creation takes exactly the declared sizes and that an exhausted region fails
// with the banner of its step and the creation's "fail" line.
TEST(AecVad, CreationUsesDeclaredSizes) {
  VadRig rig(512);
  ASSERT_NE(rig.makeVad(), nullptr);
  EXPECT_EQ(rig.loc.locOffset, AEC_VAD_LocMemSizeGet(&rig.cfg));
  EXPECT_EQ(rig.loc.shOffset, AEC_VAD_ShareMemSizeGet(&rig.cfg));
  const struct {
    const char *name;
    int32_t localSlack, shareSlack;
    const char *banner;
  } cases[] = {
      {"flag store", -8, 0, "AEC_VAD_New() 142"},
      {"microphone spectrum", 0, -8, "AEC_VAD_New() 152"},
  };
  for (const auto &c : cases) {
    rig.place(AEC_VAD_LocMemSizeGet(&rig.cfg) + c.localSlack, AEC_VAD_ShareMemSizeGet(&rig.cfg) + c.shareSlack);
    testing::internal::CaptureStdout();
    aec_vad *v = AEC_VAD_New(0, &rig.cfg, &rig.loc);
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_EQ(v, nullptr) << c.name;
    EXPECT_NE(log.find(c.banner), std::string::npos) << c.name << ": " << log;
    EXPECT_NE(log.find("AEC_VAD_New [158] fail\r\n"), std::string::npos) << c.name << ": " << log;
  }
}

}  // namespace
