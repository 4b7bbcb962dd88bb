// The default archives built from resources/: each processor loads its own with the values the
// texts set, the two together make a pipeline whose voip path runs, and the detector's weights
// separate quiet noise from a loud signal.
#include <gtest/gtest.h>
#include <math.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "aec/aec_api.h"
#include "aec/aec_cfg.h"
#include "agc/agc_api.h"
#include "agc/agc_cfg.h"
#include "agc/agc_fft.h"
#include "agc/agc_handle.h"
#include "agc/agc_vad.h"
#include "pipeline/aec_agc.h"
#include "rbin_writer.h"

namespace {

const char kAec[] = AECAGC_TEST_AEC_ARCHIVE;
const char kAgc[] = AECAGC_TEST_AGC_ARCHIVE;

// Verifies that the echo canceller reads the two-channel 16 kHz capture of aec.cfg, not its
// built-in 8-channel defaults.
TEST(DefaultArchives, EchoCancellerLoadsTheTwoChannelCapture) {
  aec_api *api = AEC_API_New(kAec);
  ASSERT_NE(api, nullptr);
  EXPECT_EQ(AEC_API_WavChan(api), 2);
  EXPECT_EQ(AEC_API_MicNum(api), 1);
  EXPECT_EQ(AEC_API_FrameSizeGet(api), 256);
  EXPECT_EQ(AEC_API_BlockSize(api), 4);  // 2 channels x 2 bytes
  EXPECT_EQ(AEC_API_Hdr(api), 0);
  const aec_cfg *c = api->cfg;
  EXPECT_EQ(c->refChan, 1);
  EXPECT_EQ(c->fs, 16000);
  EXPECT_EQ(c->taps, 16);
  EXPECT_EQ(c->voipMask, 1u);
  EXPECT_EQ(c->aecPostFlag, 1);
  EXPECT_EQ(c->bins, 257);
  // the far-end detector's band is 500 to 3000 Hz in bins of 31.25 Hz
  EXPECT_EQ(c->farendVadBinStart, 16);
  EXPECT_EQ(c->farendVadBinEnd, 96);
  EXPECT_FLOAT_EQ(c->residualEchoFloor, 1.0e-8f);  // low enough not to gate a quiet talker
  // lambda = 1 - frameShift / (fs RxxLembda) = 1 - 256 / (16000 x 0.3431), the tuned time constant
  EXPECT_FLOAT_EQ(c->RxxLambdaFrame, 1.0f - 256.0f / (16000.0f * 0.3431f));
  AEC_API_Delete(api);
}

// Verifies that each multi-channel echo canceller archive shipped beside the default reads its
// own capture layout (microphones first, references last) and the default's frame and filter.
TEST(DefaultArchives, MultiChannelArchivesLoadTheirLayouts) {
  struct layout {
    const char *name;
    int wavChan, micChan, refChan;
  } cases[] = {{"aec_stereo_1mic.rbin", 3, 1, 2}, {"aec_stereo_2mic.rbin", 4, 2, 2}, {"aec_4ref_4mic.rbin", 8, 4, 4}};
  const std::string dir = std::string(kAec).substr(0, std::string(kAec).rfind('/') + 1);
  for (const layout &c : cases) {
    aec_api *api = AEC_API_New((dir + c.name).c_str());
    ASSERT_NE(api, nullptr) << c.name;
    EXPECT_EQ(AEC_API_WavChan(api), c.wavChan) << c.name;
    EXPECT_EQ(AEC_API_MicNum(api), c.micChan) << c.name;
    EXPECT_EQ(api->cfg->refChan, c.refChan) << c.name;
    EXPECT_EQ(AEC_API_FrameSizeGet(api), 256) << c.name;
    EXPECT_EQ(api->cfg->voipMask, 1u) << c.name;
    AEC_API_Delete(api);
  }
}

// Verifies that the gain controller reads agc.cfg (two channels: the voice-call signal and its
// far-end marker) with the detector at the built-in defaults its weights are made for.
TEST(DefaultArchives, GainControllerLoadsTheVoiceCallPair) {
  void *h = AGC_API_New(kAgc, nullptr, 0);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(AGC_API_FrameSizeGet(h), 160);
  EXPECT_EQ(AGC_API_WavChan(h), 2);
  EXPECT_EQ(AGC_API_MicNum(h), 1);
  EXPECT_EQ(AGC_API_BlockSize(h), 4);
  EXPECT_EQ(AGC_API_Hdr(h), 0);
  const AgcCfg *c = static_cast<AgcHandle *>(h)->cfg;
  AgcCfg *d = nullptr;
  agc_defaultCfg_init(&d, 1);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(c->refNum, 1);
  EXPECT_EQ(c->fs, 16000);
  EXPECT_EQ(c->fftSize, 512);
  EXPECT_FLOAT_EQ(c->T2, -15.0f);
  EXPECT_FLOAT_EQ(c->G_low, -60.0f);
  EXPECT_EQ(c->frameSize, d->frameSize);
  EXPECT_EQ(c->m, d->m);
  EXPECT_EQ(c->vadContext, d->vadContext);
  EXPECT_EQ(c->featureBiasAmp, d->featureBiasAmp);
  EXPECT_FLOAT_EQ(c->preemph, d->preemph);
  EXPECT_FLOAT_EQ(c->freqLow, d->freqLow);
  EXPECT_FLOAT_EQ(c->freqUp, d->freqUp);
  free(d);
  AGC_API_Delete(h);
}

// Verifies that the two archives make a pipeline with the voip path on: the sample widths agree,
// the switch is accepted, and one echo-canceller frame yields voip frames.
TEST(DefaultArchives, PipelineRunsTheVoipPath) {
  AEC_AGC *p = AEC_AGC_New(kAec, kAgc);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->voipSwitch, 1);
  EXPECT_EQ(AEC_AGC_VoipSwitch(p, 1), 0);
  int counts[2] = {0, 0};
  AEC_AGC_CbFuncRegister(
      p, [](const void *, int, void *u) { return ++static_cast<int *>(u)[0], 0; },
      [](const void *, int, void *u) { return ++static_cast<int *>(u)[1], 0; }, counts);
  std::vector<uint8_t> frame(static_cast<size_t>(AEC_AGC_BlockSize(p) * AEC_AGC_FrameSizeGet(p)), 0);
  for (int f = 0; f < 5; f++) ASSERT_EQ(AEC_AGC_Feed(p, frame.data(), static_cast<int>(frame.size())), 0);
  EXPECT_EQ(counts[0], 5);
  EXPECT_EQ(counts[1], 5 * 256 / 160);  // 1280 samples make 8 gain-controller frames
  AEC_AGC_Delete(p);
}

// Mean speech probability of the detector over 40 frames of seeded white noise at dbfs.
float detector_probability(const char *archive, double dbfs) {
  const uint32_t F = 160;
  float *hamming = agcHammingNew(2 * F);
  AgcFft *fft = agcFftNew(agcFftSizeGet(F));
  std::vector<uint64_t> mem(VAD_MemSizeGet(F, 16, 3) / 8 + 1, 0);
  void *cursor = mem.data();
  AgcVad *v = VAD_New(F, 16000, 16, 3, 0, 0.97f, 0.0f, 8000.0f, archive, hamming, fft, &cursor);
  float mean = -1;
  if (v != nullptr) {
    const double a = sqrt(3.0) * pow(10.0, dbfs / 20);  // uniform noise: rms a / sqrt(3)
    uint32_t s = 12345u;
    std::vector<float> frame(F);
    double sum = 0;
    for (int f = 0; f < 60; f++) {
      for (float &x : frame) {
        s ^= s << 13;
        s ^= s >> 17;
        s ^= s << 5;
        x = static_cast<float>(a * (2.0 * (s >> 8) / 16777216.0 - 1.0));
      }
      VAD_Proc(v, frame.data());
      if (f >= 20) sum += v->prob;  // the 7-frame stack is full and settled
    }
    mean = static_cast<float>(sum / 40);
    VAD_Delete(v);
  }
  free(hamming);
  agcFftDelete(fft);
  return mean;
}

// Verifies that the default archive's detector loads and tells quiet noise (-75 dBFS) from a
// loud signal (-25 dBFS), whichever weights it carries.
TEST(DefaultArchives, DetectorTellsQuietFromLoud) {
  const float quiet = detector_probability(kAgc, -75), loud = detector_probability(kAgc, -25);
  ASSERT_GE(quiet, 0.0f) << "detector not created";
  EXPECT_LT(quiet, loud);
}

// Verifies that the stand-in weights make an energy detector: probability near 0 for noise at
// -75 dBFS, near 1 at -25 dBFS, and 0.5 at its -50 dBFS threshold (to within the spread of a
// 40-frame mean of noise features).
TEST(DefaultArchives, StandInDetectorSwitchesAtItsThreshold) {
  std::vector<rbin_entry> entries = {{"./agc.cfg.r", test_read_file(AECAGC_TEST_AGC_TEXT)}};
  for (const AgcVadWeight &w : agcVadWeights)
    entries.push_back({w.entry, test_read_file(std::string(AECAGC_TEST_PLACEHOLDER_DIR) + "/" + (w.entry + 2))});
  const std::string path = test_temp_dir() + "/stand_in.rbin";
  ASSERT_TRUE(rbin_write_file(path, entries));
  void *h = AGC_API_New(path.c_str(), nullptr, 0);  // the sizes fit the configuration
  EXPECT_NE(h, nullptr);
  AGC_API_Delete(h);
  EXPECT_LT(detector_probability(path.c_str(), -75), 0.05f);
  EXPECT_GT(detector_probability(path.c_str(), -25), 0.95f);
  EXPECT_NEAR(detector_probability(path.c_str(), -50), 0.5f, 0.15f);
}

}  // namespace
