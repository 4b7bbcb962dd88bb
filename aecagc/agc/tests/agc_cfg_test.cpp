// Tests of the gain controller's configuration: defaults, reading "./agc.cfg.r", the refusal of
// unusable values, the transform size rule and the two analysis windows.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>

#include "agc/agc_cfg.h"
#include "agc_fixture.h"
#include "test_temp_dir.h"

static AgcCfg defaults() {
  AgcCfg c;
  AgcCfg *p = &c;
  agc_defaultCfg_init(&p, 0);
  return c;
}

// Verifies the built-in defaults and that the allocating form returns a filled, zeroed record.
TEST(AgcCfg, DefaultsMatchTheTunedValues) {
  AgcCfg *c = nullptr;
  agc_defaultCfg_init(&c, 1);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->nrSupport, 1);
  EXPECT_EQ(c->lowPassFilterFlag, 1);
  EXPECT_EQ(c->useAecRefvadFlag, 1);
  EXPECT_EQ(c->hdr, 0);
  EXPECT_EQ(c->frameSize, 160);
  EXPECT_EQ(c->fs, 16000);
  EXPECT_EQ(c->agc_L, 50);
  EXPECT_EQ(c->wavChan, 2);
  EXPECT_EQ(c->refNum, 1);
  EXPECT_EQ(c->micNum, 1);
  EXPECT_EQ(c->m, 16);
  EXPECT_EQ(c->vadContext, 3);
  EXPECT_EQ(c->featureBiasAmp, 0);
  EXPECT_FLOAT_EQ(c->preemph, 0.97f);
  EXPECT_FLOAT_EQ(c->freqUp, 8000.0f);
  EXPECT_FLOAT_EQ(c->G_low, -60.0f);
  EXPECT_FLOAT_EQ(c->ratio1, 0.6f);
  EXPECT_FLOAT_EQ(c->ratio2, 0.4f);
  EXPECT_FLOAT_EQ(c->T1, -90.0f);
  EXPECT_FLOAT_EQ(c->T2, -15.0f);
  EXPECT_FLOAT_EQ(c->T2_gain, 10.0f);
  EXPECT_EQ(c->uiVadSmoothShortLen, 3u);
  EXPECT_EQ(c->uiVadSmoothLongLen, 20u);
  EXPECT_FLOAT_EQ(c->fVadThresh, 0.35f);
  EXPECT_FLOAT_EQ(c->fAttackTimeBeginVAD, 20.0f);
  EXPECT_FLOAT_EQ(c->ReleaseTimeRefVad, 2.0f);
  EXPECT_FLOAT_EQ(c->lowPassBinStart, 0.75f);
  EXPECT_FLOAT_EQ(c->lowPassCoef, 0.3f);
  EXPECT_EQ(c->binPath[0], '\0');
  EXPECT_EQ(c->fft, nullptr);
  EXPECT_EQ(c->hannSqrt, nullptr);
  std::free(c);
}

// Verifies that keys are read per section with fallback to the top level, that a missing
// section keeps its defaults even when its keys stand at the top level, and the narrowing rules.
TEST(AgcCfg, LoaderReadsSectionsWithTopLevelFallback) {
  struct Case {
    const char *name;
    const char *text;
    void (*check)(const AgcCfg &);
  } cases[] = {
      {"frame size only", "param = { frameSize = 256; }",
       [](const AgcCfg &c) {
         EXPECT_EQ(c.frameSize, 256);
         EXPECT_EQ(c.fs, 16000);
         EXPECT_FLOAT_EQ(c.T2, -15.0f);
       }},
      {"top-level key serves present sections", "fs = 8000; T2 = -20; input = { wavChan = 3; } DRCParam = { T1 = -80; }",
       [](const AgcCfg &c) {
         EXPECT_EQ(c.fs, 8000);
         EXPECT_EQ(c.wavChan, 3);
         EXPECT_FLOAT_EQ(c.T2, -20.0f);
         EXPECT_FLOAT_EQ(c.T1, -80.0f);
       }},
      {"missing section keeps defaults", "frameSize = 320; m = 20; input = { fs = 8000; }",
       [](const AgcCfg &c) {
         EXPECT_EQ(c.frameSize, 160);
         EXPECT_EQ(c.m, 16);
         EXPECT_EQ(c.fs, 8000);
       }},
      {"narrowing and flags",
       "param = { nrSupport = 65536; lowPassFilterFlag = 2; useAecRefvadFlag = 0; } input = { hdr = 2; blocking = 1; }",
       [](const AgcCfg &c) {
         EXPECT_EQ(c.nrSupport, 0);
         EXPECT_EQ(c.lowPassFilterFlag, 2);
         EXPECT_EQ(c.useAecRefvadFlag, 0);
         EXPECT_EQ(c.hdr, 0);
         EXPECT_EQ(c.blocking, 1);
       }},
      {"numbers", "param = { fVadThresh = 0.125; uiVadSmoothLongLen = 7x; } VADParam = { preemph = .5; featureBiasAmp = -3; }",
       [](const AgcCfg &c) {
         EXPECT_FLOAT_EQ(c.fVadThresh, 0.125f);
         EXPECT_EQ(c.uiVadSmoothLongLen, 7u);
         EXPECT_FLOAT_EQ(c.preemph, 0.5f);
         EXPECT_EQ(c.featureBiasAmp, -3);
       }},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    const std::string path = agc_archive(k.text, {});
    AgcCfg c = defaults();
    ASSERT_EQ(agcCfgLoad(&c, path.c_str()), 0);
    k.check(c);
  }
}

// Verifies that an unusable archive, entry or text makes the loader fail and leaves the record.
TEST(AgcCfg, LoaderFailsOnUnusableArchive) {
  const std::string dir = test_temp_dir();
  const std::string noEntry = dir + "/noentry.bin";
  ASSERT_TRUE(rbin_write_file(noEntry, {{"./aec.cfg.r", "param = { frameSize = 8; }"}}));
  const std::string badText = agc_archive("param = { frameSize = 8 9; }", {});
  for (const std::string &path : {dir + "/absent.bin", noEntry, badText}) {
    SCOPED_TRACE(path);
    AgcCfg c = defaults();
    EXPECT_NE(agcCfgLoad(&c, path.c_str()), 0);
    EXPECT_EQ(c.frameSize, 160);
  }
}

// Verifies the refusal of values the processing would divide by or index out of bounds with.
TEST(AgcCfg, CheckRefusesUnusableValues) {
  struct Case {
    const char *name;
    void (*set)(AgcCfg &);
  } cases[] = {
      {"frameSize 0", [](AgcCfg &c) { c.frameSize = 0; }},
      {"frameSize negative", [](AgcCfg &c) { c.frameSize = -160; }},
      {"agc_L 0", [](AgcCfg &c) { c.agc_L = 0; }},
      {"short length 0", [](AgcCfg &c) { c.uiVadSmoothShortLen = 0; }},
      {"short longer than long", [](AgcCfg &c) { c.uiVadSmoothShortLen = 21; }},
      {"long beyond N", [](AgcCfg &c) { c.uiVadSmoothShortLen = 3; c.uiVadSmoothLongLen = 513; }},
      {"micNum 0", [](AgcCfg &c) { c.micNum = 0; }},
      {"micNum above wavChan", [](AgcCfg &c) { c.micNum = 3; }},
      {"refNum above wavChan", [](AgcCfg &c) { c.refNum = 3; }},
      {"refNum negative", [](AgcCfg &c) { c.refNum = -1; }},
      {"m 0", [](AgcCfg &c) { c.m = 0; }},
      {"vadContext negative", [](AgcCfg &c) { c.vadContext = -1; }},
      {"input width beyond a 32-bit entry", [](AgcCfg &c) { c.vadContext = 1 << 20; }},
      {"frame beyond the 32-bit plan", [](AgcCfg &c) { c.frameSize = 1 << 20; }},
  };
  AgcCfg ok = defaults();
  EXPECT_EQ(agcCfgCheck(&ok), 0);
  ok.uiVadSmoothLongLen = 512;  // the history holds N = 512 values
  ok.uiVadSmoothShortLen = 512;
  EXPECT_EQ(agcCfgCheck(&ok), 0);
  for (const Case &k : cases) {
    AgcCfg c = defaults();
    k.set(c);
    EXPECT_EQ(agcCfgCheck(&c), -1) << k.name;
  }
}

// Verifies the transform size rule: the smallest power of two at least 2F.
TEST(AgcCfg, TransformSizeIsNextPowerOfTwoOfTwoFrames) {
  const struct { int32_t F; uint32_t N; } cases[] = {{0, 1}, {1, 2}, {2, 4}, {80, 256}, {160, 512},
                                                     {200, 512}, {256, 512}, {257, 1024}, {480, 1024}};
  for (const auto &k : cases) EXPECT_EQ(agcFftSizeGet(k.F), k.N) << k.F;
}

// Verifies both windows against their formulas in double precision (float rounding only) and
// that derivation fills N, the bin count, the windows and the transform.
TEST(AgcCfg, WindowsFollowTheirFormulas) {
  const uint32_t L = 320;
  float *w = agcHannSqrtNew(L);
  float *h = agcHammingNew(L);
  ASSERT_NE(w, nullptr);
  ASSERT_NE(h, nullptr);
  for (uint32_t i = 0; i < L; i++) {
    EXPECT_NEAR(w[i], std::sqrt(0.5 * (1 - std::cos(2 * M_PI * (i + 1) / (L + 1)))), 2e-6) << i;
    EXPECT_NEAR(h[i], 0.54 - 0.46 * std::cos(2 * M_PI * i / (L - 1)), 2e-6) << i;
    EXPECT_NEAR(w[i], w[L - 1 - i], 2e-6) << i;
  }
  EXPECT_NEAR(h[0], 0.08f, 1e-6);
  // The squared window halves add up to nearly 1: the period is 2F + 1, not 2F.
  for (uint32_t i = 0; i < L / 2; i++) EXPECT_NEAR(w[i] * w[i] + w[L / 2 + i] * w[L / 2 + i], 1.0, 0.005) << i;
  std::free(w);
  std::free(h);

  AgcCfg c = defaults();
  c.frameSize = 200;
  ASSERT_EQ(agcCfgDerive(&c), 0);
  EXPECT_EQ(c.fftSize, 512);
  EXPECT_EQ(c.binNum, 257);
  EXPECT_NE(c.hamming, nullptr);
  EXPECT_EQ(agcFftPoints(c.fft), 512u);
  agcCfgRelease(&c);
  EXPECT_EQ(c.fft, nullptr);
  agcCfgRelease(nullptr);
}
