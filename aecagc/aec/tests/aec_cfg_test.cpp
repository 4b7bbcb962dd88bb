// Configuration of the echo canceller: defaults, the archive text over them, derivation, and the
// refusal of configurations that would run out of bounds.
#include "aec/aec_cfg.h"
#include "dsp/dsp_window.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstring>
#include <string>

#include "aec_test_fixture.h"

namespace {

aec_cfg loaded(const std::string &text, int *rc = nullptr) {
  aec_cfg cfg;
  aecCfgDefaultInit(&cfg);
  const int r = aecCfgLoad(&cfg, aecArchive(text).c_str());
  if (rc != nullptr) *rc = r;
  return cfg;
}

// Verifies that every field starts at its documented default, the two decibel floors included.
TEST(AecCfg, DefaultsAreTheDocumentedValues) {
  aec_cfg c;
  aecCfgDefaultInit(&c);
  EXPECT_EQ(c.voipMask, 1u);
  EXPECT_EQ(c.aecPostFlag, 0);
  EXPECT_EQ(c.preemphFlag, 1);
  EXPECT_EQ(c.refVadFlag, 1);
  EXPECT_EQ(c.nrFlag, 1);
  EXPECT_EQ(c.hdr, 0);
  EXPECT_EQ(c.fs, 16000);
  EXPECT_EQ(c.wavChan, 8);
  EXPECT_EQ(c.micChan, 1);
  EXPECT_EQ(c.refChan, 1);
  EXPECT_EQ(c.taps, 8);
  EXPECT_EQ(c.frameShift, 512);
  EXPECT_EQ(c.preemph, 0.9f);
  EXPECT_EQ(c.RxxLembda, 0.5f);
  EXPECT_EQ(c.deltaMax, 0.01f);
  EXPECT_EQ(c.miu, 0.1f);
  EXPECT_EQ(c.errPowerGain, 1.0f);
  EXPECT_EQ(c.RxxDiagFactor, 1.0f);
  EXPECT_EQ(c.eeCohenLambda, 2.0f);
  EXPECT_EQ(c.leakFactor, 1.7f);
  EXPECT_EQ(c.residualEchoFloor, 1.0e-7f);
  EXPECT_EQ(c.gamma, 0.02f);
  EXPECT_EQ(c.priorMin, 0.0032f);
  EXPECT_EQ(c.outGain, 1.0f);
  EXPECT_EQ(c.nrMcraL, 2);
  EXPECT_EQ(c.nrMcraAs, 0.6f);
  EXPECT_EQ(c.nrMcraAd, 0.8f);
  EXPECT_EQ(c.nrMcraAp, 0.1f);
  EXPECT_EQ(c.nrMcraDelta, 5.0f);
  EXPECT_EQ(c.nrGamma, 0.3f);
  EXPECT_EQ(c.nrPriorMin, static_cast<float>(std::pow(10.0, -2.5)));
  EXPECT_EQ(c.nrGainFloor, static_cast<float>(std::pow(10.0, -1.2)));
  EXPECT_EQ(c.farendVadSil2Spe, 1);
  EXPECT_EQ(c.farendVadSpe2Sil, 30);
  EXPECT_EQ(c.farendVadBinStart, 31);
  EXPECT_EQ(c.farendVadBinEnd, 192);
  EXPECT_EQ(c.farendVadEstPowerThresh, 0.005f);
  EXPECT_EQ(c.farendVadErrPowerRefThresh, 0.004f);
  EXPECT_EQ(c.farendVadErrPowerNoRefThresh, 0.0005f);
  EXPECT_EQ(c.farendVadErleRefThresh, 20.0f);
  EXPECT_EQ(c.farendVadErleNoRefThresh, 20.0f);
  EXPECT_EQ(c.refVadSil2Spe, 1);
  EXPECT_EQ(c.refVadSpe2Sil, 30);
  EXPECT_EQ(c.refVadAmTh, 0.000457763671875f);
  EXPECT_EQ(c.fftSize, 1024);
  EXPECT_EQ(c.bins, 513);
  EXPECT_EQ(c.fftSize2, 1024);
  EXPECT_EQ(c.pairIndex, nullptr);
}

// Verifies that each section's keys reach their fields with the documented conversions.
TEST(AecCfg, TextValuesReachTheirFields) {
  int rc = -1;
  const aec_cfg c = loaded(
      "config = { frameShift = 256; taps = 70000; miu = 0.5; leakFactor = 2.5e0; outGain = -1; }\n"
      "nr_config = { nrMcraL = 4; nrGainFloor = 0.125; }\n"
      "farend_vad_config = { farendVadBinEnd = 100; farendVadErleRefThresh = 12.5; }\n"
      "ref_vad_config = { refVadSpe2Sil = 7; refVadAmTh = 0.001; }\n"
      "input = { wavChan = 4; micChan = 2; refChan = 2; fs = 8000; hdr = 1; }\n"
      "switch = { voipMask = 3; preemphFlag = 0; aecPostFlag = 1; refVadFlag = 0; nrFlag = 2; }\n",
      &rc);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(c.frameShift, 256);
  EXPECT_EQ(c.taps, 70000 & 0xFFFF);  // u16 keys keep the low 16 bits of atoi
  EXPECT_EQ(c.miu, 0.5f);
  EXPECT_EQ(c.leakFactor, 2.5f);
  EXPECT_EQ(c.outGain, -1.0f);
  EXPECT_EQ(c.nrMcraL, 4);
  EXPECT_EQ(c.nrGainFloor, 0.125f);
  EXPECT_EQ(c.farendVadBinEnd, 100);
  EXPECT_EQ(c.farendVadErleRefThresh, 12.5f);
  EXPECT_EQ(c.refVadSpe2Sil, 7);
  EXPECT_EQ(c.refVadAmTh, 0.001f);
  EXPECT_EQ(c.wavChan, 4);
  EXPECT_EQ(c.micChan, 2);
  EXPECT_EQ(c.refChan, 2);
  EXPECT_EQ(c.fs, 8000);
  EXPECT_EQ(c.hdr, 1);
  EXPECT_EQ(c.voipMask, 3u);
  EXPECT_EQ(c.preemphFlag, 0);
  EXPECT_EQ(c.aecPostFlag, 1);
  EXPECT_EQ(c.refVadFlag, 0);
  EXPECT_EQ(c.nrFlag, 0);  // a flag is on only for exactly 1
  EXPECT_EQ(c.nrMcraAs, 0.6f);  // keys not written keep their defaults
}

// Verifies that unusable archives, entries and texts leave every default in force.
TEST(AecCfg, UnusableSourcesKeepTheDefaults) {
  aec_cfg def;
  aecCfgDefaultInit(&def);
  struct Case {
    const char *name;
    std::string path;
  } cases[] = {
      {"missing file", test_temp_dir() + "/none.rbin"},
      {"archive without entry", aecArchiveWithoutEntry()},
      {"syntax error after good values", aecArchive("config = { frameShift = 256; taps = 2; }\ninput = { wavChan = 2 3; }")},
      {"empty text", aecArchive("")},
  };
  for (const Case &k : cases) {
    aec_cfg c;
    aecCfgDefaultInit(&c);
    EXPECT_NE(aecCfgLoad(&c, k.path.c_str()), 0) << k.name;
    EXPECT_EQ(memcmp(&c, &def, sizeof c), 0) << k.name;
  }
}

// Verifies that a key at the top level serves a section that exists but lacks it, and only then.
TEST(AecCfg, TopLevelKeyServesAnExistingSection) {
  EXPECT_EQ(loaded("taps = 3;\nconfig = { miu = 0.2; }").taps, 3);
  EXPECT_EQ(loaded("taps = 3;\nconfig = { taps = 5; }").taps, 5);
  EXPECT_EQ(loaded("taps = 3;\ninput = { wavChan = 2; }").taps, 8);  // no "config" section
}

// Verifies the derived sizes and forgetting factors: lambda = 1 - S/(fs*tau).
TEST(AecCfg, DerivationGivesSizesFactorsAndWindow) {
  struct Case {
    int frameShift;
    float lambda, beta;
    int fftSize;
  } cases[] = {
      {512, 0.936f, 0.984f, 1024},  // 1 - 512/8000, 1 - 512/32000
      {256, 0.968f, 0.992f, 512},   // 1 - 256/8000, 1 - 256/32000
  };
  for (const Case &k : cases) {
    aec_cfg c;
    aecCfgDefaultInit(&c);
    c.frameShift = static_cast<uint16_t>(k.frameShift);
    aecCfgDerive(&c);
    EXPECT_EQ(c.fftSize, k.fftSize);
    EXPECT_EQ(c.fftSize2, k.fftSize);
    EXPECT_EQ(c.bins, k.frameShift + 1);
    // float arithmetic of 1 - S/(fs*tau) lands within one float step of the decimal value
    EXPECT_NEAR(c.RxxLambdaFrame, k.lambda, 1e-7f) << k.frameShift;
    EXPECT_NEAR(c.eeCohenLambdaFrame, k.beta, 1e-7f) << k.frameShift;
    EXPECT_EQ(c.RxxLembda, 0.5f) << "the configured seconds stay as loaded";
    EXPECT_EQ(c.eeCohenLambda, 2.0f);
    EXPECT_EQ(c.window, aecWindowGet(k.fftSize));
  }
}

// Verifies that configurations that would read or write out of bounds are refused with a
// diagnostic, and that the neighbouring valid ones are accepted.
TEST(AecCfg, CheckRefusesOutOfBoundsConfigurations) {
  struct Case {
    const char *name;
    void (*edit)(aec_cfg *);
    bool ok;
  } cases[] = {
      {"defaults", [](aec_cfg *) {}, true},
      {"frameShift 128 with its band", [](aec_cfg *c) { c->frameShift = 128; c->farendVadBinEnd = 96; }, true},
      {"frameShift 128 with the default band", [](aec_cfg *c) { c->frameShift = 128; }, false},
      {"frameShift 160", [](aec_cfg *c) { c->frameShift = 160; }, false},
      {"frameShift 1024", [](aec_cfg *c) { c->frameShift = 1024; }, false},
      // 2 * 33280 keeps 1024 in its low 16 bits: a 1024-point window and transform for 33280-sample frames
      {"frameShift 33280", [](aec_cfg *c) { c->frameShift = 33280; }, false},
      {"pass-through frameShift 160", [](aec_cfg *c) { c->frameShift = 160; c->refChan = 0; }, true},
      {"micChan 0 with a reference", [](aec_cfg *c) { c->micChan = 0; }, false},
      {"micChan 0 pass-through", [](aec_cfg *c) { c->micChan = 0; c->refChan = 0; }, true},
      {"band end at bins", [](aec_cfg *c) { c->farendVadBinEnd = 513; }, false},
      {"band end last bin", [](aec_cfg *c) { c->farendVadBinEnd = 512; }, true},
      {"empty band beyond bins", [](aec_cfg *c) { c->farendVadBinStart = 600; c->farendVadBinEnd = 550; }, true},
      {"band beyond bins without voice-call chain", [](aec_cfg *c) { c->farendVadBinEnd = 900; c->voipMask = 0; }, true},
      {"nrMcraL 0", [](aec_cfg *c) { c->nrMcraL = 0; }, false},
      {"nrMcraL 0 without noise reducer", [](aec_cfg *c) { c->nrMcraL = 0; c->nrFlag = 0; }, true},
      {"wavChan 0", [](aec_cfg *c) { c->wavChan = 0; c->refChan = 0; c->micChan = 0; }, false},
      {"more references than channels", [](aec_cfg *c) { c->wavChan = 2; c->refChan = 3; }, false},
      {"more microphones than channels", [](aec_cfg *c) { c->wavChan = 2; c->micChan = 3; c->refChan = 0; }, false},
      {"block wider than 255 bytes", [](aec_cfg *c) { c->wavChan = 86; c->hdr = 1; }, false},
      {"4096 taps", [](aec_cfg *c) { c->taps = 4096; }, true},
      {"memory plan beyond 32 bits", [](aec_cfg *c) { c->taps = 65535; c->refChan = 7; }, false},
  };
  for (const Case &k : cases) {
    aec_cfg c;
    aecCfgDefaultInit(&c);
    k.edit(&c);
    aecCfgSizeDerive(&c);
    testing::internal::CaptureStdout();
    const int rc = aecCfgCheck(&c, "AecCfgTest");
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(rc == 0, k.ok) << k.name;
    if (k.ok) {
      EXPECT_EQ(out, "") << k.name;
    } else {
      EXPECT_EQ(out.rfind("AecCfgTest [", 0), 0u) << k.name << ": " << out;
      EXPECT_NE(out.find("] params error\r\n"), std::string::npos) << k.name;
    }
  }
}

}  // namespace
