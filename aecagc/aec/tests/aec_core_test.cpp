// Core of the echo canceller: pair index table, the memory plan against what creation takes, creation failures at every step, and the per-frame driver.
#include "aec/aec_core.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "aec/aec_afilter.h"
#include "aec/aec_api.h"
#include "aec/aec_cfg.h"
#include "aec/aec_pfilter.h"
#include "aec/aec_rmatrix.h"
#include "aec_test_fixture.h"

namespace {

// Verifies the packed upper-triangle positions for R = 3 and that every R gives a symmetric
// table that uses each packed position exactly once on and above the diagonal.
TEST(AecCore, PairIndexTablePacksTheUpperTriangle) {
  uint16_t t3[9];
  aecPairIndexInit(t3, 3);
  const uint16_t want[9] = {0, 1, 2, 1, 3, 4, 2, 4, 5};
  for (int i = 0; i < 9; i++) EXPECT_EQ(t3[i], want[i]) << i;
  for (int R = 1; R <= 6; R++) {
    std::vector<uint16_t> t(R * R);
    aecPairIndexInit(t.data(), R);
    std::vector<int> seen(R * (R + 1) / 2, 0);
    for (int i = 0; i < R; i++)
      for (int j = 0; j < R; j++) {
        EXPECT_EQ(t[i * R + j], t[j * R + i]);
        if (j >= i) seen.at(t[i * R + j])++;
      }
    for (int s : seen) EXPECT_EQ(s, 1) << "R=" << R;
  }
}

// A configuration made by hand with its derived fields and transform set-ups.
struct HandCfg {
  aec_cfg cfg;
  aec_fft_pair fft;
  explicit HandCfg(void (*edit)(aec_cfg *)) {
    aecCfgDefaultInit(&cfg);
    edit(&cfg);
    aecCfgDerive(&cfg);
    fft.fwd = dspFftNew(cfg.fftSize, 0);
    fft.inv = dspFftNew(cfg.fftSize, 1);
    fft.cfwd = dspCfftNew(cfg.fftSize, 0);
    fft.cinv = dspCfftNew(cfg.fftSize, 1);
    cfg.fft = &fft;
  }
  ~HandCfg() {
    dspFftDelete(fft.fwd);
    dspFftDelete(fft.inv);
    dspCfftDelete(fft.cfwd);
    dspCfftDelete(fft.cinv);
  }
};

// Locator over a heap buffer of exactly local + share bytes, so a sanitizer sees any overrun.
struct Region {
  std::vector<uint8_t> mem;  // operator new: at least 8-byte aligned
  aec_mem_locator loc;
  Region(uint32_t local, uint32_t share) : mem(local + share) {
    uint8_t *base = mem.data();
    loc = {base + local, 0, share, base, 0, local};
  }
};

struct PlanCase {
  const char *name;
  void (*edit)(aec_cfg *);
};

const PlanCase kPlanCases[] = {
    {"defaults", [](aec_cfg *) {}},
    {"two mics two refs, post-filters and voice-call chains",
     [](aec_cfg *c) {
       c->frameShift = 128; c->farendVadBinEnd = 96; c->taps = 2; c->micChan = 2; c->refChan = 2; c->wavChan = 4;
       c->aecPostFlag = 1; c->voipMask = 3;
     }},
    {"three refs, no noise reducer, 3-byte samples",
     [](aec_cfg *c) {
       c->frameShift = 256; c->taps = 3; c->refChan = 3; c->wavChan = 4; c->nrFlag = 0; c->hdr = 1;
     }},
    {"background filters on two mics, one ref",
     [](aec_cfg *c) {
       c->frameShift = 128; c->farendVadBinEnd = 96; c->taps = 3; c->micChan = 2; c->wavChan = 3;
       c->aecPostFlag = 1; c->shadowMiu = 0.1f;
     }},
    {"no voice-call chain", [](aec_cfg *c) { c->frameShift = 128; c->farendVadBinEnd = 96; c->voipMask = 0; c->aecPostFlag = 1; }},
};

// Verifies that creation takes exactly the local bytes the sizing computes (the aecPostFlag
// post-filters are counted whether made or not) and no more share bytes than it computes.
TEST(AecCore, CreationTakesWhatTheSizingComputes) {
  for (const PlanCase &k : kPlanCases) {
    HandCfg h(k.edit);
    const uint32_t L = AEC_LocMemSizeGet(&h.cfg), H = AEC_ShareMemSizeGet(&h.cfg);
    Region r(L, H);
    aec_core *core = AEC_New(&h.cfg, &r.loc);
    ASSERT_NE(core, nullptr) << k.name;
    uint32_t unmade = 0;
    if (!h.cfg.aecPostFlag) unmade = h.cfg.micChan * AEC_PFILTER_LocMemSizeGet(&h.cfg, 0);
    EXPECT_EQ(r.loc.locOffset + unmade, L) << k.name;
    EXPECT_LE(r.loc.shOffset, H) << k.name;
    EXPECT_EQ(h.cfg.pairIndex, core->pairIndex) << k.name;
    AEC_Delete(core);
  }
}

// Verifies which post-filters and far-end detectors creation makes: voice-call ones for the
// microphones whose voipMask bit is set, aecPostFlag ones for every microphone.
TEST(AecCore, SubObjectsFollowTheMaskAndFlags) {
  struct Case {
    uint32_t mask;
    int post;
  } cases[] = {{0, 0}, {1, 0}, {2, 1}, {3, 0}, {0xFFFFFFFFu, 1}};
  for (const Case &k : cases) {
    HandCfg h([](aec_cfg *c) {
      c->frameShift = 128; c->farendVadBinEnd = 96; c->taps = 1; c->micChan = 2; c->wavChan = 3;
    });
    h.cfg.voipMask = k.mask;
    h.cfg.aecPostFlag = static_cast<uint8_t>(k.post);
    Region r(AEC_LocMemSizeGet(&h.cfg), AEC_ShareMemSizeGet(&h.cfg));
    aec_core *core = AEC_New(&h.cfg, &r.loc);
    ASSERT_NE(core, nullptr) << k.mask;
    for (int c = 0; c < 2; c++) {
      const bool voip = (k.mask >> c) & 1u;
      EXPECT_EQ(core->pfilter[c] != nullptr, k.post == 1) << k.mask << " " << c;
      EXPECT_EQ(core->pfilter[2 + c] != nullptr, voip) << k.mask << " " << c;
      EXPECT_EQ(core->vad[c] != nullptr, voip) << k.mask << " " << c;
      EXPECT_NE(core->afilter[c], nullptr);
    }
  }
}

// Verifies that a region too small at any step fails creation with the banner and the "fail"
// line, returns null and writes nothing outside the region.
TEST(AecCore, CreationFailsCleanlyAtEveryStep) {
  HandCfg h([](aec_cfg *c) {
    c->frameShift = 128; c->farendVadBinEnd = 96; c->taps = 1; c->micChan = 2; c->refChan = 2; c->wavChan = 4;
    c->aecPostFlag = 1; c->voipMask = 2;
  });
  const uint32_t L = AEC_LocMemSizeGet(&h.cfg), H = AEC_ShareMemSizeGet(&h.cfg);
  uint32_t need = 0;
  {
    Region r(L, H);
    ASSERT_NE(AEC_New(&h.cfg, &r.loc), nullptr);
    need = r.loc.locOffset;
  }
  int attempts = 0;
  testing::internal::CaptureStdout();
  for (uint32_t local = 0; local < need; local += 8, attempts++) {
    Region r(local, H);
    aec_core *core = AEC_New(&h.cfg, &r.loc);
    if (core != nullptr) break;
  }
  const std::string out = testing::internal::GetCapturedStdout();
  auto count = [&out](const std::string &what) {
    int n = 0;
    for (size_t at = out.find(what); at != std::string::npos; at = out.find(what, at + 1)) n++;
    return n;
  };
  EXPECT_EQ(attempts, static_cast<int>((need + 7) / 8));  // every too-small region failed
  EXPECT_EQ(count("QRVN_TSL Error in AEC_New() "), attempts);
  EXPECT_EQ(count("AEC_New [347] fail\r\n"), attempts);
  EXPECT_EQ(count("QRVN_TSL Error End"), count("QRVN_TSL Error in "));  // every banner is whole
  Region small(L, H - 8);
  testing::internal::CaptureStdout();
  EXPECT_EQ(AEC_New(&h.cfg, &small.loc), nullptr);
  EXPECT_NE(testing::internal::GetCapturedStdout().find("no share mem can be alloc"), std::string::npos);
}

// Short frames and filters; the far-end band is kept inside the 129 bins of 256-point transforms.
const std::string kSmall = "config = { frameShift = 128; taps = 2; }\nfarend_vad_config = { farendVadBinEnd = 96; }\n";

// One instance built from a configuration text, fed frames of seeded noise on every channel.
struct Fed {
  aec_api *api;
  int S, W;
  AecNoise noise{12345};
  explicit Fed(const std::string &text) : api(AEC_API_New(aecArchive(text).c_str())) {
    S = AEC_API_FrameSizeGet(api);
    W = AEC_API_WavChan(api);
  }
  ~Fed() { AEC_API_Delete(api); }
  void feed(float amp) {
    std::vector<std::vector<int32_t>> ch(W, std::vector<int32_t>(S));
    for (auto &c : ch)
      for (auto &v : c) v = static_cast<int32_t>(amp * noise.next());
    std::vector<uint8_t> pcm = aecInterleave(ch, 2);
    ASSERT_EQ(aecApiChannDataPartition(api, pcm.data(), static_cast<int>(pcm.size())), 0);
  }
};

// Verifies the step-size rule: the configured miu serves the first frame only, later frames use
// 0.03, and a reset does not bring the configured value back.
TEST(AecCore, ConfiguredStepSizeServesTheFirstFrameOnly) {
  Fed f(kSmall + "config = { miu = 0.5; }\ninput = { wavChan = 2; }");
  ASSERT_NE(f.api, nullptr);
  f.feed(3000);
  EXPECT_EQ(f.api->cfg->miu, 0.5f);
  f.feed(3000);
  EXPECT_EQ(f.api->cfg->miu, 0.03f);
  AEC_API_Reset(f.api);
  f.feed(3000);
  EXPECT_EQ(f.api->cfg->miu, 0.03f);
}

// Verifies the error-power exchange: frame 0 regularises with the all-zero slot 0 (so the
// loading term is deltaMax), every later frame with channel 0's error power of the frame before,
// and the first frame after a reset with slot 0 as the reset left it (the reset keeps the slots);
// delta = max(errPowerGain * P[k], deltaMax), Rreg = Rxx + delta * exp(-Rxx) on the real part.
TEST(AecCore, RegularisationReadsThePreviousFramesErrorPower) {
  Fed f(kSmall + "config = { errPowerGain = 3.0; }\ninput = { wavChan = 2; }\nswitch = { refVadFlag = 0; }");
  ASSERT_NE(f.api, nullptr);
  aec_rmatrix *rm = f.api->core->rmatrix;
  aec_afilter *F0 = f.api->core->afilter[0];
  const aec_cfg *cfg = f.api->cfg;
  const int N = cfg->fftSize, K = cfg->bins;
  for (int t = 0; t < 6; t++) {
    if (t == 4) AEC_API_Reset(f.api);  // frames 4 and 5 are frames 0 and 1 after a reset
    const int u = t < 4 ? t : t - 4;
    // The slot the frame must read: zeros for frame 0 after creation, slot 0 as the reset left
    // it for frame 0 after a reset, otherwise the slot written by the frame before.
    std::vector<float> prev(K, 0.0f);
    const int slot = u > 0 ? (u - 1) % 2 : 0;
    if (t > 0) prev.assign(F0->power + slot * N, F0->power + slot * N + K);
    f.feed(8000);
    EXPECT_EQ(F0->powerR, u % 2) << t;
    int nonzero = 0;
    for (int k = 0; k < K; k++) {
      const double Rxx = rm->Rxx[k].r;
      double delta = cfg->errPowerGain * prev[k];
      if (delta < cfg->deltaMax) delta = cfg->deltaMax;
      if (prev[k] > 0) nonzero++;
      // the loading term is formed in double and rounded once: a float step of the sum
      EXPECT_NEAR(rm->Rreg[k].r, Rxx + static_cast<float>(delta * std::exp(-Rxx)), 1e-6 * (Rxx + delta))
          << "frame " << t << " bin " << k;
    }
    if (t > 0) {
      EXPECT_GT(nonzero, K / 2) << "frame " << t << " read an empty slot";
    }
  }
}

// Verifies that with the reference detector gating adaptation and a silent reference the slot
// index still flips on every frame but the first, and channel 0 writes zero power.
TEST(AecCore, SilentReferenceStillMovesThePowerSlots) {
  Fed f(kSmall + "input = { wavChan = 2; }");
  ASSERT_NE(f.api, nullptr);
  aec_afilter *F0 = f.api->core->afilter[0];
  std::vector<std::vector<int32_t>> ch(2, std::vector<int32_t>(128, 0));
  for (int t = 0; t < 3; t++) {
    for (auto &v : ch[0]) v = static_cast<int32_t>(5000 * f.noise.next());
    std::vector<uint8_t> pcm = aecInterleave(ch, 2);
    ASSERT_EQ(aecApiChannDataPartition(f.api, pcm.data(), static_cast<int>(pcm.size())), 0);
    EXPECT_EQ(f.api->core->rmatrix->refActive, 0);
    EXPECT_EQ(F0->powerR, t % 2) << t;
    const float *slot = F0->power + (t % 2) * f.api->cfg->fftSize;
    for (int k = 0; k < f.api->cfg->bins; k++) ASSERT_EQ(slot[k], 0.0f) << t << " " << k;
  }
}

// What the callback received and what the pops gave for the same frame, fetched inside it.
struct PopLog {
  aec_api *api;
  std::vector<uint8_t> frame, type1, type2, type3;
};

int popInside(const void *data, int len, void *user, int) {
  PopLog *p = static_cast<PopLog *>(user);
  const uint8_t *d = static_cast<const uint8_t *>(data);
  p->frame.assign(d, d + len);
  const int M = AEC_API_MicNum(p->api), S = AEC_API_FrameSizeGet(p->api);
  p->type1.assign(static_cast<size_t>(2 * S * M), 0);
  p->type2.assign(static_cast<size_t>(2 * S * M), 0);
  p->type3.assign(static_cast<size_t>(2 * S * M), 0);
  for (int c = 0; c < M; c++) {
    AEC_API_ChanDataPop(p->api, p->type1.data() + 2 * S * c, c, 1);
    AEC_API_ChanDataPop(p->api, p->type2.data() + 2 * S * c, c, 2);
    AEC_API_ChanDataPop(p->api, p->type3.data() + 2 * S * c, c, 3);
  }
  return 0;
}

// Verifies the callback's source: the adaptive filters without aecPostFlag (fetching the same
// frame again by type 2 gives the same samples), the post-filters with it, never the
// voice-call output; with two microphones the frame alternates channel 0 and channel 1.
TEST(AecCore, CallbackFrameComesFromTheConfiguredSource) {
  for (int post = 0; post <= 1; post++) {
    Fed f(kSmall + "input = { wavChan = 3; micChan = 2; }\n" +
          "switch = { refVadFlag = 0; voipMask = 3; aecPostFlag = " + std::to_string(post) + "; }");
    ASSERT_NE(f.api, nullptr);
    PopLog p{f.api, {}, {}, {}, {}};
    AEC_API_ProcFuncRegister(f.api, popInside, &p);
    for (int t = 0; t < 3; t++) f.feed(6000);
    const int S = 128;
    ASSERT_EQ(p.frame.size(), static_cast<size_t>(2 * S * 2));
    const std::vector<uint8_t> &src = post ? p.type1 : p.type2;
    int differsFromVoip = 0;
    for (int c = 0; c < 2; c++)
      for (int n = 0; n < S; n++) {
        const int32_t cb = aecSampleAt(p.frame.data(), static_cast<size_t>(n * 2 + c), 2);
        ASSERT_EQ(cb, aecSampleAt(src.data() + 2 * S * c, n, 2)) << "post " << post << " ch " << c << " n " << n;
        if (cb != aecSampleAt(p.type3.data() + 2 * S * c, n, 2)) differsFromVoip++;
      }
    EXPECT_GT(differsFromVoip, S) << "post " << post;
  }
}

}  // namespace
