#include "aec/aec_pfilter.h"

#include <math.h>
#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <kissfft/kiss_fftr.h>

#include "aec_unit_rig.h"

namespace {

const double kPi = 3.14159265358979323846;

// A configuration with the post-filter's built-in defaults for frames of S samples at 16 kHz
// (beta = 1 - S / (16000 * 2)), its own window w[i] = sin(pi (i+1) / (N+1)) and transform
// set-ups, and a locator over 8-aligned local and share regions of the given sizes.
struct PfFixture {
  int S, N, K;
  aec_cfg cfg;
  aec_fft_pair fft;
  std::vector<float> window;
  std::vector<uint64_t> local, share;
  aec_mem_locator loc;

  explicit PfFixture(int frameShift) : S(frameShift), N(2 * frameShift), K(frameShift + 1) {
    memset(&cfg, 0, sizeof cfg);
    cfg.voipMask = 1;
    cfg.preemphFlag = 1;
    cfg.nrFlag = 1;
    cfg.micChan = 1;
    cfg.frameShift = static_cast<uint16_t>(S);
    cfg.preemph = 0.9f;
    cfg.eeCohenLambdaFrame = 1.f - static_cast<float>(S) / (16000.f * 2.f);
    cfg.leakFactor = 1.7f;
    cfg.residualEchoFloor = 1.0e-7f;
    cfg.gamma = 0.02f;
    cfg.priorMin = 0.0032f;
    cfg.outGain = 1.f;
    nrCfgSet(&cfg, 2);
    cfg.fftSize = cfg.fftSize2 = static_cast<uint16_t>(N);
    cfg.bins = static_cast<uint16_t>(K);
    window.resize(N);
    for (int i = 0; i < N; ++i) window[i] = static_cast<float>(sin(kPi * (i + 1) / (N + 1)));
    cfg.window = window.data();
    fft.fwd = dspFftNew(N, 0);
    fft.inv = dspFftNew(N, 1);
    cfg.fft = &fft;
    regions(AEC_PFILTER_LocMemSizeGet(&cfg, 1), AEC_PFILTER_ShareMemSizeGet(&cfg));
  }
  ~PfFixture() {
    dspFftDelete(fft.fwd);
    dspFftDelete(fft.inv);
  }
  PfFixture(const PfFixture &) = delete;
  PfFixture &operator=(const PfFixture &) = delete;

  // fresh regions filled with 0xa5, so that nothing relies on a zeroed block
  void regions(uint32_t localBytes, uint32_t shareBytes) {
    local.assign(localBytes / 8 + 1, 0xa5a5a5a5a5a5a5a5ull);
    share.assign(shareBytes / 8 + 1, 0xa5a5a5a5a5a5a5a5ull);
    memset(&loc, 0, sizeof loc);
    loc.locBase = reinterpret_cast<uint8_t *>(local.data());
    loc.locTotal = localBytes;
    loc.shBase = reinterpret_cast<uint8_t *>(share.data());
    loc.shTotal = shareBytes;
  }
  // overlap-add weight of a sample that passes with gain 1: w[n]^2 + w[S+n]^2
  double olaWeight(int n) const {
    return static_cast<double>(window[n]) * window[n] + static_cast<double>(window[S + n]) * window[S + n];
  }
};

// Seeded white noise frames of amplitude `amp` (the seed is printed by the callers' traces).
std::vector<std::vector<float>> noiseFrames(int frames, int S, unsigned seed, float amp) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(-amp, amp);
  std::vector<std::vector<float>> x(frames, std::vector<float>(S));
  for (auto &f : x)
    for (float &v : f) v = u(rng);
  return x;
}

struct PassCase {
  const char *name;
  int index;  // 0: the aecPostFlag post-filter; 1 = micChan: the voice-call one
  uint8_t preemphFlag;
  float outGain;
};

// Verifies that with no echo estimate (y = 0) a loud error passes with gain 1 from the second
// frame on: the output is the previous frame's error weighted by w[n]^2 + w[S+n]^2 (one frame
// of analysis delay), de-emphasised when preemphFlag is set, times outGain.
TEST(AecPfilter, NoEchoEstimatePassesAtUnity) {
  const PassCase cases[] = {
      {"plain", 0, 0, 1.f},
      {"outGain 2", 0, 0, 2.f},
      {"de-emphasis", 0, 1, 1.f},
      {"de-emphasis, outGain 2", 0, 1, 2.f},
      {"voice-call without noise reducer", 1, 1, 1.f},
  };
  const unsigned seed = 7;
  for (const PassCase &c : cases) {
    SCOPED_TRACE(std::string(c.name) + ", seed " + std::to_string(seed));
    PfFixture f(128);
    f.cfg.preemphFlag = c.preemphFlag;
    f.cfg.outGain = c.outGain;
    f.cfg.nrFlag = 0;
    aec_pfilter *pf = AEC_PFILTER_New(c.index, &f.cfg, &f.loc);
    ASSERT_NE(pf, nullptr);
    EXPECT_EQ(pf->voiceCall, c.index == 1 ? 1 : 0);
    EXPECT_EQ(pf->channel, 0);
    EXPECT_EQ(pf->nr, nullptr);
    const auto e = noiseFrames(8, f.S, seed, 0.3f);
    const std::vector<float> y(f.S, 0.f);
    float last = 0.f;  // previous output sample, for undoing the de-emphasis
    for (int t = 0; t < 8; ++t) {
      AEC_PFILTER_Proc(pf, e[t].data(), y.data());
      EXPECT_EQ(pf->frameCount, static_cast<uint32_t>(t + 1));
      for (int n = 0; n < f.S && t >= 2; ++n) {
        const double Q = f.olaWeight(n) * e[t - 1][n];
        double got = pf->output[n] / c.outGain;
        if (c.preemphFlag) got = (pf->output[n] - 0.9 * last) / c.outGain;  // z[n] - a z[n-1]
        // float transforms of 256 points on samples up to 0.3: 2e-6 absolute
        ASSERT_NEAR(got, Q, 2e-6) << "frame " << t << " sample " << n;
        last = pf->output[n];
      }
      if (t < 2) last = pf->output[f.S - 1];
    }
  }
}

// Verifies that an error equal to the echo estimate is strongly suppressed: the coherence gain
// is 1, the residual power A = floor + |Y|^2 just exceeds the error power, so the posterior SNR
// stays below 1 and the decision-directed a-priori SNR xi = max(0.98 H'/A, priorMin) (H' the
// last frame's output power) gives g = L gainFactor(post L), L = xi / (1 + xi): about -27 dB
// where xi sits at priorMin. Over the frames the output is more than 20 dB below the input.
TEST(AecPfilter, ErrorEqualToEchoEstimateIsSuppressed) {
  const unsigned seed = 11;
  SCOPED_TRACE("seed " + std::to_string(seed));
  PfFixture f(128);
  f.cfg.preemphFlag = 0;
  aec_pfilter *pf = AEC_PFILTER_New(0, &f.cfg, &f.loc);
  ASSERT_NE(pf, nullptr);
  const double L0 = 0.0032 / 1.0032;
  EXPECT_NEAR(20 * log10(L0 * refGainFactor(L0)), -26.8, 0.1);
  const auto x = noiseFrames(10, f.S, seed, 0.3f);
  std::vector<double> Hprev(f.K, 0.0);
  double inE = 0, outE = 0;
  for (int t = 0; t < 10; ++t) {
    AEC_PFILTER_Proc(pf, x[t].data(), x[t].data());
    for (int k = 0; k < f.K; ++k) {
      EXPECT_NEAR(pf->Gc[k], 1.f, 1e-5) << "frame " << t << " bin " << k;
      const double A = 1e-7 + pf->echoPower[k];
      const double post = pf->V[k] / A;
      ASSERT_LT(post, 1.0);
      const double xi = std::max(0.98 * Hprev[k] / A, 0.0032);
      const double L = xi / (1 + xi);
      const double g = std::min(L * refGainFactor(post * L), 1.0);
      // per-bin gain sqrt(|S^|^2 / |E|^2): float rounding of a few products, 1e-4 relative
      ASSERT_NEAR(sqrt(pf->H[k] / pf->V[k]), g, 1e-4 * g) << "frame " << t << " bin " << k;
      Hprev[k] = pf->H[k];
    }
    for (int n = 0; n < f.S && t >= 1; ++n) {
      inE += static_cast<double>(x[t - 1][n]) * x[t - 1][n];
      outE += static_cast<double>(pf->output[n]) * pf->output[n];
    }
  }
  EXPECT_LT(10 * log10(outE / inE), -20.0);
}

struct CoherenceCase {
  const char *name;
  float errScale;   // e = errScale * y
  float echoAmp;    // amplitude of y (0: no echo estimate)
  float errAmp;     // amplitude of an error used when echoAmp is 0
  double Gc;        // leakFactor * min(See/Syy, 1) * |Sey| / sqrt(Syy See), at most 1
};

// Verifies the coherence gain: for e = s y the cross spectrum is s Syy and See = s^2 Syy, so
// Gc = 1.7 s^2 (limited to 1) for s <= 1 and 1 for s > 1; with no echo estimate or no signal
// Gc is 1; the residual power is residualEchoFloor + |Y|^2 Gc.
TEST(AecPfilter, CoherenceGainFollowsErrorToEchoRatio) {
  const CoherenceCase cases[] = {
      {"quarter", 0.25f, 0.3f, 0.f, 1.7 * 0.0625},
      {"half", 0.5f, 0.3f, 0.f, 1.7 * 0.25},
      {"equal", 1.f, 0.3f, 0.f, 1.0},
      {"double", 2.f, 0.3f, 0.f, 1.0},
      {"no echo estimate", 0.f, 0.f, 0.3f, 1.0},
      {"silence", 0.f, 0.f, 0.f, 1.0},
  };
  const unsigned seed = 5;
  for (const CoherenceCase &c : cases) {
    SCOPED_TRACE(std::string(c.name) + ", seed " + std::to_string(seed));
    PfFixture f(64);
    aec_pfilter *pf = AEC_PFILTER_New(0, &f.cfg, &f.loc);
    ASSERT_NE(pf, nullptr);
    const auto y = noiseFrames(4, f.S, seed, c.echoAmp);
    const auto n = noiseFrames(4, f.S, seed + 1, c.errAmp);
    for (int t = 0; t < 4; ++t) {
      std::vector<float> e(f.S);
      for (int i = 0; i < f.S; ++i) e[i] = c.errScale * y[t][i] + n[t][i];
      AEC_PFILTER_Proc(pf, e.data(), y[t].data());
      for (int k = 0; k < f.K; ++k) {
        // smoothed spectra of exactly scaled signals: ratios hold to float rounding, 1e-4
        ASSERT_NEAR(pf->Gc[k], c.Gc, 1e-4) << "frame " << t << " bin " << k;
        ASSERT_NEAR(pf->A[k], 1.0e-7 + pf->echoPower[k] * c.Gc, 1e-4 * pf->A[k]) << "bin " << k;
      }
      for (int i = 0; i < f.S; ++i) ASSERT_TRUE(std::isfinite(pf->output[i])) << "sample " << i;
    }
  }
}

// Verifies the first frame after creation (H = 0, so xi = gamma * (post - 1)) with a loud error
// and no echo estimate: the posterior SNR is clipped to 40, so every bin gets
// L gainFactor(40 L) with L = 0.78 / 1.78.
TEST(AecPfilter, FirstFrameClipsPosteriorSnr) {
  PfFixture f(64);
  aec_pfilter *pf = AEC_PFILTER_New(0, &f.cfg, &f.loc);
  ASSERT_NE(pf, nullptr);
  const auto e = noiseFrames(1, f.S, 3, 0.3f);
  const std::vector<float> y(f.S, 0.f);
  AEC_PFILTER_Proc(pf, e[0].data(), y.data());
  const double L = 0.02 * 39 / (1 + 0.02 * 39);
  const double g = L * refGainFactor(40 * L);
  for (int k = 0; k < f.K; ++k) {
    EXPECT_EQ(pf->post[k], 40.f) << "bin " << k;
    EXPECT_NEAR(sqrt(pf->H[k] / pf->V[k]), g, 1e-4 * g) << "bin " << k;
  }
}

// Verifies that the voice-call post-filter with nrFlag runs the noise reducer on E before the
// suppression while the posterior SNR still uses the noisy power: on the first frame its
// enhanced spectrum is the plain post-filter's times the noise reducer's first-frame gain, and
// its smoothed error power that gain squared times the plain one's.
TEST(AecPfilter, VoiceCallRunsNoiseReducerBeforeSuppression) {
  PfFixture plainFx(64), voiceFx(64);
  aec_pfilter *plain = AEC_PFILTER_New(0, &plainFx.cfg, &plainFx.loc);
  aec_pfilter *voice = AEC_PFILTER_New(1, &voiceFx.cfg, &voiceFx.loc);
  ASSERT_NE(plain, nullptr);
  ASSERT_NE(voice, nullptr);
  EXPECT_EQ(plain->nr, nullptr);
  ASSERT_NE(voice->nr, nullptr);
  const auto e = noiseFrames(1, 64, 9, 0.3f);
  const std::vector<float> y(64, 0.f);
  AEC_PFILTER_Proc(plain, e[0].data(), y.data());
  AEC_PFILTER_Proc(voice, e[0].data(), y.data());
  const double Lnr = 0.7 / 1.7;
  const double gNr = Lnr * refGainFactor(Lnr);
  for (int k = 0; k < 65; ++k) {
    EXPECT_EQ(voice->V[k], plain->V[k]) << "bin " << k;
    // the smoothed error power follows the noise-reduced spectrum
    EXPECT_NEAR(voice->See[k], gNr * gNr * plain->See[k], 1e-5 * plain->See[k]) << "bin " << k;
    // the two gains multiply; 1e-5 relative to the bin for their float roundings
    const double tol = 1e-5 * (fabs(plain->synth[2 * k]) + fabs(plain->synth[2 * k + 1])) + 1e-12;
    EXPECT_NEAR(voice->synth[2 * k], gNr * plain->synth[2 * k], tol) << "bin " << k;
    EXPECT_NEAR(voice->synth[2 * k + 1], gNr * plain->synth[2 * k + 1], tol) << "bin " << k;
  }
  EXPECT_EQ(voice->nr->frameCount, 1u);
}

// Verifies the output fetch: it converts this frame's output samples (16-bit or 3-byte PCM, the
// sample's full scale 1.0 times 2^15 or 2^21, truncated) and changes nothing, so a second fetch
// of the same frame gives the same bytes.
TEST(AecPfilter, DataPopConvertsAndRepeats) {
  for (uint8_t hdr : {0, 1}) {
    SCOPED_TRACE(hdr ? "3-byte" : "16-bit");
    PfFixture f(64);
    f.cfg.hdr = hdr;
    aec_pfilter *pf = AEC_PFILTER_New(1, &f.cfg, &f.loc);
    ASSERT_NE(pf, nullptr);
    const auto x = noiseFrames(3, f.S, 17, 0.3f);
    const std::vector<float> y(f.S, 0.f);
    for (int t = 0; t < 3; ++t) AEC_PFILTER_Proc(pf, x[t].data(), y.data());
    const int b = hdr ? 3 : 2;
    std::vector<uint8_t> first(b * f.S + 1, 0xee), second(b * f.S + 1, 0xdd);
    AEC_PFILTER_DataPop(pf, first.data());
    AEC_PFILTER_DataPop(pf, second.data());
    EXPECT_EQ(first[b * f.S], 0xee);  // nothing written past S samples
    first.pop_back();
    second.pop_back();
    EXPECT_EQ(first, second);
    for (int n = 0; n < f.S; ++n) {
      int32_t v = first[b * n] | (first[b * n + 1] << 8);
      if (hdr) v |= first[b * n + 2] << 16;
      v = hdr ? ((v & 0x800000) ? v - 0x1000000 : v) : static_cast<int16_t>(v);  // sign-extend
      const int32_t want = static_cast<int32_t>(pf->output[n] * (hdr ? 2097152.f : 32768.f));
      ASSERT_EQ(v, want) << "sample " << n;
    }
  }
}

// Verifies the reset: frame count, de-emphasis state, previous error and echo, tail and output
// Verifies that a voice-call post-filter taking the analysis of the aecPostFlag one before it
// in the same share region gives the output of one that runs alone, bit for bit, over frames
// with echo, across a reset of both, and when the first one does not share its buffers (the
// full frame then runs).
TEST(AecPfilter, ProcAfterGivesTheFullFrameBitForBit) {
  PfFixture pair(64), alone(64);
  pair.regions(2 * AEC_PFILTER_LocMemSizeGet(&pair.cfg, 1), AEC_PFILTER_ShareMemSizeGet(&pair.cfg));
  aec_pfilter *first = AEC_PFILTER_New(0, &pair.cfg, &pair.loc);
  aec_memLocatorShMemReset(&pair.loc);
  aec_pfilter *voice = AEC_PFILTER_New(1, &pair.cfg, &pair.loc);
  aec_pfilter *ref = AEC_PFILTER_New(1, &alone.cfg, &alone.loc);
  ASSERT_TRUE(first != nullptr && voice != nullptr && ref != nullptr);
  ASSERT_EQ(first->E, voice->E);
  const auto e = noiseFrames(12, 64, 31, 0.3f), y = noiseFrames(12, 64, 32, 0.2f);
  for (int t = 0; t < 12; ++t) {
    if (t == 7) {
      AEC_PFILTER_Reset(first);
      AEC_PFILTER_Reset(voice);
      AEC_PFILTER_Reset(ref);
    }
    AEC_PFILTER_Proc(first, e[t].data(), y[t].data());
    // frame 10: the first one is the other region's, so nothing is shared
    aecPfilterProcAfter(voice, t == 10 ? ref : first, e[t].data(), y[t].data());
    AEC_PFILTER_Proc(ref, e[t].data(), y[t].data());
    ASSERT_EQ(memcmp(voice->output, ref->output, 64 * sizeof(float)), 0) << "frame " << t;
    ASSERT_EQ(memcmp(voice->H, ref->H, 65 * sizeof(float)), 0) << "frame " << t;
  }
}

// are cleared; the smoothed spectra, H and the noise reducer carry on; a second reset does no harm.
TEST(AecPfilter, ResetKeepsSmoothedSpectra) {
  PfFixture f(64);
  aec_pfilter *pf = AEC_PFILTER_New(1, &f.cfg, &f.loc);
  ASSERT_NE(pf, nullptr);
  const auto x = noiseFrames(3, f.S, 21, 0.3f);
  for (int t = 0; t < 3; ++t) AEC_PFILTER_Proc(pf, x[t].data(), x[(t + 1) % 3].data());
  ASSERT_NE(pf->deemphState, 0.f);
  const std::vector<float> See(pf->See, pf->See + f.K), Syy(pf->Syy, pf->Syy + f.K),
      Sey(pf->Sey, pf->Sey + 2 * f.K), H(pf->H, pf->H + f.K),
      lambdaD(pf->nr->lambdaD, pf->nr->lambdaD + f.K);
  AEC_PFILTER_Reset(pf);
  AEC_PFILTER_Reset(pf);
  EXPECT_EQ(pf->frameCount, 0u);
  EXPECT_EQ(pf->deemphState, 0.f);
  for (int n = 0; n < f.S; ++n) {
    EXPECT_EQ(pf->prevError[n], 0.f);
    EXPECT_EQ(pf->prevEcho[n], 0.f);
    EXPECT_EQ(pf->tail[n], 0.f);
    EXPECT_EQ(pf->output[n], 0.f);
  }
  EXPECT_EQ(std::vector<float>(pf->See, pf->See + f.K), See);
  EXPECT_EQ(std::vector<float>(pf->Syy, pf->Syy + f.K), Syy);
  EXPECT_EQ(std::vector<float>(pf->Sey, pf->Sey + 2 * f.K), Sey);
  EXPECT_EQ(std::vector<float>(pf->H, pf->H + f.K), H);
  EXPECT_EQ(std::vector<float>(pf->nr->lambdaD, pf->nr->lambdaD + f.K), lambdaD);
  EXPECT_EQ(pf->nr->frameCount, 3u);
}

// Verifies creation: the two sizes cover every allocation exactly for each kind; a region one
// allocation short fails at that step with its banner number, then "AEC_PFILTER_New [384] fail";
// a failing noise reducer fails the post-filter; bad arguments are refused.
TEST(AecPfilter, CreationSizesAndFailures) {
  PfFixture f(32);
  struct Kind {
    int index;
    uint8_t nrFlag;
    int withNr;
  };
  for (const Kind &k : {Kind{0, 1, 0}, Kind{1, 0, 0}, Kind{1, 1, 1}}) {
    f.cfg.nrFlag = k.nrFlag;
    f.regions(AEC_PFILTER_LocMemSizeGet(&f.cfg, k.withNr), AEC_PFILTER_ShareMemSizeGet(&f.cfg));
    ASSERT_NE(AEC_PFILTER_New(k.index, &f.cfg, &f.loc), nullptr) << "index " << k.index;
    EXPECT_EQ(f.loc.locOffset, f.loc.locTotal) << "index " << k.index;
    EXPECT_EQ(f.loc.shOffset, f.loc.shTotal) << "index " << k.index;
  }

  // allocation sizes in creation order (bytes, rounded to 8): S = 32, N = 64, K = 33
  const uint32_t rec = (sizeof(aec_pfilter) + 7) & ~7u, nF = 256, kF = 136, sF = 128, kC = 264, nC = 512;
  const uint32_t localSizes[] = {rec, nF, nF, kF, sF, kF, kF, kC, sF};
  const int localSteps[] = {304, 322, 324, 326, 328, 330, 332, 334, 336};
  const uint32_t shareSizes[] = {nF, nF, nF, kF, kF, kF, kF, kF, kC, kC, nC, nC};
  const int shareSteps[] = {352, 354, 356, 358, 360, 362, 364, 366, 368, 370, 372, 374};
  const uint32_t localAll = AEC_PFILTER_LocMemSizeGet(&f.cfg, 0), shareAll = AEC_PFILTER_ShareMemSizeGet(&f.cfg);
  struct Cut {
    uint32_t local, share;
    int step;
  };
  std::vector<Cut> cuts;
  uint32_t sum = 0;
  for (int i = 0; i < 9; ++i) {
    cuts.push_back({sum, shareAll, localSteps[i]});
    sum += localSizes[i];
  }
  EXPECT_EQ(sum, localAll);
  sum = 0;
  for (int i = 0; i < 12; ++i) {
    cuts.push_back({localAll, sum, shareSteps[i]});
    sum += shareSizes[i];
  }
  EXPECT_EQ(sum, shareAll);
  f.cfg.nrFlag = 0;
  for (const Cut &c : cuts) {
    f.regions(c.local, c.share);
    testing::internal::CaptureStdout();
    EXPECT_EQ(AEC_PFILTER_New(0, &f.cfg, &f.loc), nullptr);
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_NE(log.find("QRVN_TSL Error in AEC_PFILTER_New() " + std::to_string(c.step) + " "), std::string::npos)
        << c.step << "\n" << log;
    EXPECT_NE(log.find("AEC_PFILTER_New(): " + std::to_string(c.step) + " point is NULL.\n"), std::string::npos);
    EXPECT_NE(log.find("AEC_PFILTER_New [384] fail\r\n"), std::string::npos);
  }

  // the noise reducer finds no room: its own banner and fail line, then the post-filter's
  f.cfg.nrFlag = 1;
  f.regions(localAll, shareAll);
  testing::internal::CaptureStdout();
  EXPECT_EQ(AEC_PFILTER_New(1, &f.cfg, &f.loc), nullptr);
  std::string log = testing::internal::GetCapturedStdout();
  const size_t nrFail = log.find("AEC_NR_New [122] fail\r\n");
  ASSERT_NE(nrFail, std::string::npos) << log;
  EXPECT_NE(log.find("Error in AEC_PFILTER_New() 380", nrFail), std::string::npos) << log;
  EXPECT_NE(log.find("AEC_PFILTER_New [384] fail\r\n", nrFail), std::string::npos) << log;

  testing::internal::CaptureStdout();
  EXPECT_EQ(AEC_PFILTER_New(0, nullptr, &f.loc), nullptr);
  EXPECT_EQ(AEC_PFILTER_New(0, &f.cfg, nullptr), nullptr);
  EXPECT_EQ(AEC_PFILTER_New(-1, &f.cfg, &f.loc), nullptr);
  f.cfg.window = nullptr;
  EXPECT_EQ(AEC_PFILTER_New(0, &f.cfg, &f.loc), nullptr);
  log = testing::internal::GetCapturedStdout();
  std::string fourLines;
  for (int i = 0; i < 4; ++i) fourLines += "AEC_PFILTER_New [298] params error\r\n";
  EXPECT_EQ(log, fourLines);
}

}  // namespace
