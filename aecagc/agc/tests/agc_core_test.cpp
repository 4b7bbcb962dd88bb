// Tests of one gain-controller channel: derived coefficients, reconstruction through the
// analysis-synthesis path, the speech curve and its ceiling, the far-end rule, the low-pass
// band, reset and creation failures. The detector runs on weights made here, so its speech
// probability is a chosen constant and the gain stage is deterministic.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <cstdint>
#include <string>
#include <vector>

#include "agc/agc_core.h"
#include "agc_fixture.h"

namespace {

const uint32_t kF = 160;

// One channel at the defaults, changed by `set`, placed in a block of its own size.
struct Chan {
  AgcCfg *cfg;
  std::vector<uint64_t> mem;
  AgcInst *a = nullptr;
  template <class Set>
  Chan(float prob, Set set) : cfg(agc_cfg_make(agc_archive_prob("", prob))) {
    set(*cfg);
    EXPECT_EQ(agcCfgDerive(cfg), 0);
    mem.assign(agcInstMemSizeGet(cfg) / 8 + 1, 0);
    void *cur = mem.data();
    a = AGC_New(cfg, &cur, 0);
    EXPECT_EQ(static_cast<char *>(cur), reinterpret_cast<char *>(mem.data()) + agcInstMemSizeGet(cfg));
  }
  explicit Chan(float prob) : Chan(prob, [](AgcCfg &) {}) {}
  ~Chan() {
    AGC_Delete(a);
    agc_cfg_free(cfg);
  }
  std::vector<float> feed(const std::vector<float> &raw) {
    AGC_Feed(a, raw.data());
    return std::vector<float>(a->syn, a->syn + kF);
  }
};

// Frame n of a sine of amplitude amp (full scale 1) at freq Hz, as raw 16-bit values.
std::vector<float> sine(int n, float amp, double freq) {
  std::vector<float> x(kF);
  for (uint32_t i = 0; i < kF; i++)
    x[i] = std::round(32767.0f * amp * static_cast<float>(std::sin(2 * M_PI * freq * (n * kF + i) / 16000.0)));
  return x;
}

void plain(AgcCfg &c) {
  c.nrSupport = 0;
  c.lowPassFilterFlag = 0;
}

}  // namespace

// Verifies the values derived at the defaults: N, bins, full scale, low-pass start bin and the
// five per-frame coefficients exp(-ln 9 / (16000 T / 512)).
TEST(AgcCore, DefaultsDeriveCoefficients) {
  Chan c(0.0f);
  ASSERT_NE(c.a, nullptr);
  EXPECT_EQ(c.a->fftSize, 512u);
  EXPECT_EQ(c.a->binNum, 257u);
  EXPECT_EQ(c.a->FS, 32767u);
  EXPECT_EQ(c.a->lowPassStart, 191u);
  EXPECT_NEAR(c.a->cAttackBegin, 0.99649060f, 1e-7f);
  EXPECT_NEAR(c.a->cAttackIn, 0.70359248f, 1e-7f);
  EXPECT_NEAR(c.a->cReleaseIn, 0.98603618f, 1e-7f);
  EXPECT_NEAR(c.a->cReleaseSil, 0.97683543f, 1e-7f);
  EXPECT_NEAR(c.a->cReleaseRef, 0.96545517f, 1e-7f);
  EXPECT_EQ(c.a->gainDb, 0.0f);
  Chan h(0.0f, [](AgcCfg &k) { k.hdr = 1; });
  EXPECT_EQ(h.a->FS, 2097151u);
}

// Verifies reconstruction: with the gain held at 0 dB (no speech, level above T1) and the noise
// reducer and low-pass off, frame n's output is frame n - 1 scaled by w[i]^2 + w[F + i]^2, which
// is within 0.5 % of 1 (the window's period is 2F + 1).
TEST(AgcCore, ZeroGainReconstructsDelayedInput) {
  Chan c(0.0f, plain);
  ASSERT_NE(c.a, nullptr);
  const float *w = c.cfg->hannSqrt;
  std::vector<float> last = sine(0, 0.05f, 440.0);
  c.feed(last);
  for (int n = 1; n < 8; n++) {
    const std::vector<float> x = sine(n, 0.05f, 440.0);
    const std::vector<float> y = c.feed(x);
    ASSERT_EQ(c.a->gainDb, 0.0f);
    for (uint32_t i = 0; i < kF; i++) {
      const float in = last[i] / 32767.0f;
      ASSERT_NEAR(y[i], (w[i] * w[i] + w[kF + i] * w[kF + i]) * in, 1e-6f) << n << " " << i;  // float transform noise
      ASSERT_NEAR(y[i], in, 0.05f * 0.005f) << n << " " << i;
    }
    last = x;
  }
}

// Verifies the speech curve: at a steady level t below the knee the gain settles on
// T2 + T2_gain + (t - T2) ratio1 - t (about +20 dB at -40 dBFS); above about -31.7 dBFS the
// curve passes T2 and the ceiling holds t + G at T2 exactly.
TEST(AgcCore, SpeechCurveAndCeiling) {
  struct Case {
    float amp;
    bool ceiling;
  } cases[] = {{0.01f, false}, {0.003f, false}, {0.1f, true}, {1.0f, true}};
  for (const Case &k : cases) {
    SCOPED_TRACE(k.amp);
    Chan c(1.0f, plain);
    ASSERT_NE(c.a, nullptr);
    for (int n = 0; n < 120; n++) {
      c.feed(sine(n, k.amp, 440.0));
      ASSERT_LE(c.a->level + c.a->gainDb, -15.0f + 1e-5f) << n;
    }
    const float t = c.a->level;
    const float curve = -15.0f + 10.0f + (t + 15.0f) * (t >= -15.0f ? 0.4f : 0.6f);
    if (k.ceiling) {
      EXPECT_NEAR(t + c.a->gainDb, -15.0f, 1e-5f);
    } else {
      EXPECT_NEAR(c.a->gainDb, curve - t, 0.01f);
      EXPECT_LT(curve, -15.0f);
    }
  }
  // A full-scale block peaks at the window's maximum, w[F - 1] = 0.99999 (0 dBFS): at least
  // 15 dB of attenuation.
  Chan full(1.0f, plain);
  const std::vector<float> fs(kF, 32767.0f);
  full.feed(fs);
  full.feed(fs);
  EXPECT_NEAR(full.a->level, 0.0f, 1e-3f);
  EXPECT_LE(full.a->gainDb, -15.0f + 1e-3f);
}

// Verifies the near-end rule frame by frame against a plain reference of the averages and the
// curve, with the speech probability steered through the detector's output bias: equal gains
// stay, a rise holds, starts (short average) or follows speech (long average), and a fall
// releases with the in-speech or the silence coefficient, under the T2 ceiling.
TEST(AgcCore, NearEndGainFollowsSpeechAverages) {
  Chan c(0.0f);
  ASSERT_NE(c.a, nullptr);
  const struct { int frames; float prob, amp; } phases[] = {
      {10, 0.0f, 0.01f}, {5, 0.9f, 0.01f}, {10, 0.9f, 0.02f}, {25, 0.1f, 0.02f},
      {15, 0.4f, 0.003f}, {5, 0.9f, 0.0f}, {10, 0.0f, 0.3f}};
  std::vector<float> hist(20, 0.0f);
  float Gp = 0.0f;
  int n = 0, seen[6] = {0, 0, 0, 0, 0, 0};  // equal, hold, attack-begin, attack-in, release-in, release-silence
  for (const auto &ph : phases) {
    c.a->vad->W[5][1] = std::log(ph.prob / (1.0f - ph.prob));
    for (int i = 0; i < ph.frames; i++, n++) {
      c.feed(sine(n, ph.amp, 440.0));
      const float t = c.a->level, p = c.a->vad->prob;
      ASSERT_NEAR(p, ph.prob, 1e-6f);
      hist.erase(hist.begin());
      hist.push_back(p);
      float sumS = 0.0f, sumL = 0.0f;
      for (int k = 17; k < 20; k++) sumS += hist[k];
      for (int k = 0; k < 20; k++) sumL += hist[k];
      const float shortAvg = sumS / 3.0f, longAvg = sumL / 20.0f;
      const float target = t < -90.0f ? -60.0f : shortAvg <= 0.35f ? t : -15.0f + 10.0f + (t + 15.0f) * (t >= -15.0f ? 0.4f : 0.6f);
      const float Gt = target - t;
      float G = Gt, cf = -1.0f;
      int branch = 0;
      if (Gp > Gt) {
        branch = longAvg >= 0.2f ? 4 : 5;
        cf = branch == 4 ? c.a->cReleaseIn : c.a->cReleaseSil;
      } else if (Gp < Gt) {
        branch = longAvg >= 0.2f ? 3 : shortAvg >= 0.5f ? 2 : 1;
        cf = branch == 3 ? c.a->cAttackIn : branch == 2 ? c.a->cAttackBegin : -1.0f;
        if (branch == 1) G = Gp;
      }
      if (cf >= 0.0f) G = Gt * (1.0f - cf) + Gp * cf;
      if (t + G > -15.0f) G = -15.0f - t;
      seen[branch]++;
      ASSERT_FLOAT_EQ(c.a->vadShort, shortAvg) << n;
      ASSERT_FLOAT_EQ(c.a->vadLong, longAvg) << n;
      ASSERT_FLOAT_EQ(c.a->gainDb, G) << n << " branch " << branch;
      ASSERT_FLOAT_EQ(c.a->gain, std::pow(10.0f, G / 20.0f)) << n;
      Gp = c.a->gainDb;
    }
  }
  for (int b = 0; b < 6; b++) EXPECT_GT(seen[b], 0) << "branch " << b;
}

// Verifies the far-end rule: with the flag set the gain never rises, it falls toward G_low - t
// with the far-end coefficient, and the history records 0 although the detector says speech.
TEST(AgcCore, FarEndGainOnlyFalls) {
  Chan c(1.0f, plain);
  ASSERT_NE(c.a, nullptr);
  for (int n = 0; n < 60; n++) c.feed(sine(n, 0.01f, 440.0));
  ASSERT_GT(c.a->gainDb, 15.0f);
  AGC_RefVadSet(c.a, 1);
  const float amps[] = {0.01f, 0.001f, 0.0001f, 0.02f, 0.0f, 0.005f};
  for (int n = 0; n < 60; n++) {
    const float Gp = c.a->gainDb;
    c.feed(sine(60 + n, amps[n % 6], 440.0));
    const float t = c.a->level, Gt = -60.0f - t;
    float G = Gp > Gt ? Gt * (1.0f - c.a->cReleaseRef) + Gp * c.a->cReleaseRef : Gp;
    if (t + G > -15.0f) G = -15.0f - t;
    ASSERT_EQ(c.a->gainDb, G) << n;
    ASSERT_LE(c.a->gainDb, Gp) << n;
    ASSERT_EQ(c.a->hist[19], 0.0f);
    ASSERT_EQ(c.a->vad->prob, 1.0f);
  }
}

// Verifies that the low-pass band scales bins from the start bin up by lowPassCoef: a 7 kHz
// tone (bin 224) comes out at 0.3 of the level of the unfiltered path, a 1 kHz tone (bin 32)
// unchanged.
TEST(AgcCore, LowPassAttenuatesUpperBins) {
  for (double freq : {1000.0, 7000.0}) {
    SCOPED_TRACE(freq);
    Chan on(0.0f, [](AgcCfg &k) { k.nrSupport = 0; });
    Chan off(0.0f, plain);
    double eOn = 0, eOff = 0;
    for (int n = 0; n < 6; n++) {
      const std::vector<float> yOn = on.feed(sine(n, 0.05f, freq)), yOff = off.feed(sine(n, 0.05f, freq));
      if (n < 2) continue;
      for (uint32_t i = 0; i < kF; i++) {
        eOn += yOn[i] * yOn[i];
        eOff += yOff[i] * yOff[i];
      }
    }
    EXPECT_NEAR(std::sqrt(eOn / eOff), freq > 5000 ? 0.3 : 1.0, 0.01);  // leakage of a 320-point window
  }
}

// Verifies the start bin floor(K f) - 1 at the ends of the fraction f: f = 1 attenuates only
// the Nyquist bin, a fraction whose start lies past it attenuates nothing (the output equals
// the unfiltered path's exactly), a negative one attenuates from bin 0.
TEST(AgcCore, LowPassStartBinAtTheEnds) {
  Chan one(0.0f, [](AgcCfg &cfg) { cfg.lowPassBinStart = 1.0f; });
  EXPECT_EQ(one.a->lowPassStart, 256u);
  Chan neg(0.0f, [](AgcCfg &cfg) { cfg.lowPassBinStart = -0.5f; });
  EXPECT_EQ(neg.a->lowPassStart, 0u);
  Chan past(0.0f, [](AgcCfg &cfg) { cfg.nrSupport = 0; cfg.lowPassBinStart = 2.0f; });
  Chan off(0.0f, plain);
  for (int n = 0; n < 4; n++) {
    std::vector<float> x(kF);
    for (uint32_t i = 0; i < kF; i++) x[i] = (i % 2 == 0 ? 1000.0f : -1000.0f) + static_cast<float>((n * 37 + i * 11) % 23);
    const std::vector<float> yPast = past.feed(x), yOff = off.feed(x);
    for (uint32_t i = 0; i < kF; i++) ASSERT_EQ(yPast[i], yOff[i]) << n << " " << i;
  }
}

// Verifies silent input: the level reads about -200 dBFS, the gain holds without speech and the
// output stays exactly zero through the noise reducer and the low-pass.
TEST(AgcCore, SilenceStaysSilent) {
  Chan c(0.0f);
  const std::vector<float> z(kF, 0.0f);
  for (int n = 0; n < 5; n++) {
    const std::vector<float> y = c.feed(z);
    for (float v : y) ASSERT_EQ(v, 0.0f);
  }
  EXPECT_NEAR(c.a->level, -200.0f, 0.01f);
  EXPECT_EQ(c.a->gainDb, 0.0f);
}

// Verifies the level against 20 log10(max |ana| + 1e-10) taken in double over the analysis
// block, to the float: peaks at either end of the block, inside it, negative, and with a
// not-a-number sample (before or after the peak, four samples on), which the maximum passes over.
TEST(AgcCore, LevelIsThePeakOfTheAnalysisBlock) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const struct { int at; float v; int nanAt; } cases[] = {
      {0, 20000.0f, -1}, {kF - 1, -31000.0f, -1}, {1, 30000.0f, 5}, {kF - 2, 7000.0f, kF - 6}};
  for (const auto &k : cases) {
    Chan c(0.0f, plain);
    for (int n = 0; n < 2; n++) {
      std::vector<float> x = sine(n, 0.001f, 300.0);
      x[k.at] = k.v;
      if (k.nanAt >= 0) x[k.nanAt] = nan;
      c.feed(x);
      double peak = 0.0;
      for (uint32_t j = 0; j < 2 * kF; j++) {
        const double v = std::fabs(static_cast<double>(c.a->ana[j]));
        if (v > peak) peak = v;
      }
      const float want = static_cast<float>(20.0 * std::log(peak + static_cast<double>(1e-10f)) / std::log(10.0));
      ASSERT_EQ(c.a->level, want) << "sample " << k.at << " frame " << n;
    }
  }
}

// Verifies that input beyond full scale is clipped to 1 before processing.
TEST(AgcCore, InputBeyondFullScaleIsClipped) {
  Chan c(0.0f);
  std::vector<float> x(kF, 40000.0f);
  x[1] = -8388608.0f;
  c.feed(x);
  EXPECT_EQ(c.a->prev[0], 1.0f);
  EXPECT_EQ(c.a->prev[1], -1.0f);
}

// Verifies that reset clears the previous frame and the detector's sample block but keeps the
// gain, the history and the overlap.
TEST(AgcCore, ResetKeepsGain) {
  Chan c(1.0f, plain);
  for (int n = 0; n < 30; n++) c.feed(sine(n, 0.01f, 440.0));
  const float G = c.a->gainDb, h = c.a->hist[19], ov = c.a->overlap[5];
  ASSERT_NE(G, 0.0f);
  AGC_Reset(c.a);
  AGC_Reset(c.a);
  EXPECT_EQ(c.a->gainDb, G);
  EXPECT_EQ(c.a->hist[19], h);
  EXPECT_EQ(c.a->overlap[5], ov);
  for (uint32_t i = 0; i < kF; i++) ASSERT_EQ(c.a->prev[i], 0.0f);
  for (uint32_t i = 0; i < 2 * kF; i++) ASSERT_EQ(c.a->vad->block[i], 0.0f);
}

// Verifies creation failures: no memory at the cursor, detector weights missing, unusable
// values; and that a self-allocated instance is made and deleted cleanly.
TEST(AgcCore, CreationFailures) {
  AgcCfg *cfg = agc_cfg_make(agc_archive_prob("", 0.0f));
  ASSERT_EQ(agcCfgDerive(cfg), 0);
  void *none = nullptr;
  testing::internal::CaptureStdout();
  EXPECT_EQ(AGC_New(cfg, &none, 0), nullptr);
  EXPECT_NE(testing::internal::GetCapturedStdout().find("QRVN_TSL Error in AGC_New() 566"), std::string::npos);

  AgcInst *own = AGC_New(cfg, nullptr, 1);
  ASSERT_NE(own, nullptr);
  EXPECT_EQ(own->extMem, 0);
  AGC_Feed(own, sine(0, 0.1f, 300.0).data());
  AGC_Delete(own);
  AGC_Delete(nullptr);

  cfg->agc_L = 0;
  testing::internal::CaptureStdout();
  EXPECT_EQ(AGC_New(cfg, nullptr, 0), nullptr);
  EXPECT_NE(testing::internal::GetCapturedStdout().find("params error"), std::string::npos);
  agc_cfg_free(cfg);

  AgcCfg *noW = agc_cfg_make(agc_archive("", {}));
  ASSERT_EQ(agcCfgDerive(noW), 0);
  testing::internal::CaptureStdout();
  EXPECT_EQ(AGC_New(noW, nullptr, 0), nullptr);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("load DNN W fail\r\nVAD alloc fail\n"), std::string::npos) << out;
  agc_cfg_free(noW);
}
