// Tests of the shipped voice activity detector weights: the eight entries load through the
// detector's loader with the sizes its defaults ask for, and on a held-out scene (speech the
// network never heard, in noises made here) the speech probability is high in speech and low in
// noise alone.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "agc/agc_cfg.h"
#include "agc/agc_vad.h"
#include "rbin_writer.h"
#include "test_temp_dir.h"

namespace {

// File names (the entry names without "./") and their lengths in floats for input width D.
struct entry_size {
  const char *name;
  int32_t floats;
};
std::vector<entry_size> entry_sizes(int32_t D) {
  std::vector<entry_size> v;
  for (const AgcVadWeight &w : agcVadWeights)
    v.push_back({w.entry + 2, static_cast<int32_t>(agcVadWeightLen(&w, static_cast<uint32_t>(D)))});
  return v;
}

// The gain controller's defaults, with their window and transform.
struct defaults {
  AgcCfg cfg{};
  int32_t D = 0;
  defaults() {
    AgcCfg *p = &cfg;
    agc_defaultCfg_init(&p, 0);
    EXPECT_EQ(agcCfgDerive(&cfg), 0);
    D = cfg.m * (2 * cfg.vadContext + 1);
  }
  ~defaults() { agcCfgRelease(&cfg); }
};

// A detector at the defaults in its own memory, weights from the archive at path.
struct detector {
  std::vector<uint64_t> mem;
  AgcVad *v = nullptr;
  detector(const AgcCfg &c, const std::string &path) {
    mem.assign(VAD_MemSizeGet(c.frameSize, c.m, c.vadContext) / 8 + 1, 0);
    void *cur = mem.data();
    v = VAD_New(c.frameSize, c.fs, c.m, c.vadContext, c.featureBiasAmp, c.preemph, c.freqLow, c.freqUp,
                path.c_str(), c.hamming, c.fft, &cur);
  }
  ~detector() { VAD_Delete(v); }
};

// Archive of the committed weight files, as the default archive names them.
std::string shipped_archive() {
  std::vector<rbin_entry> e;
  for (const entry_size &s : entry_sizes(0))
    e.push_back({std::string("./") + s.name, test_read_file(std::string(VAD_WEIGHT_DIR "/") + s.name)});
  const std::string path = test_temp_dir() + "/agc_weights.rbin";
  EXPECT_TRUE(rbin_write_file(path, e));
  return path;
}

// Verifies that every shipped entry has the byte length the defaults' detector expects, loads
// through the loader, holds finite values, and that a length one float short is refused.
TEST(VadWeights, EntriesLoadWithTheDefaultsSizes) {
  defaults d;
  ASSERT_EQ(d.D, 112);  // 16 bands x 7 stacked frames
  const std::string path = shipped_archive();
  for (const entry_size &s : entry_sizes(d.D)) {
    SCOPED_TRACE(s.name);
    const std::string name = std::string("./") + s.name;
    std::vector<float> buf(s.floats + 1);
    EXPECT_EQ(vadParamBinDataLoad(buf.data(), s.floats * 4, name.c_str(), path.c_str()), 0);
    for (int32_t i = 0; i < s.floats; i++) ASSERT_TRUE(std::isfinite(buf[i])) << i;
    EXPECT_EQ(vadParamBinDataLoad(buf.data(), (s.floats - 1) * 4, name.c_str(), path.c_str()), -3);
  }
}

// Verifies that the detector is created from the shipped archive with the weights as stored,
// and that the scale vector is positive everywhere (a zero scale would silence its input).
TEST(VadWeights, DetectorCreatesWithShippedWeights) {
  defaults d;
  detector det(d.cfg, shipped_archive());
  ASSERT_NE(det.v, nullptr);
  const std::string w0 = test_read_file(VAD_WEIGHT_DIR "/DNN_w0.bin");
  ASSERT_EQ(w0.size(), 14336u);
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(det.v->W[0]), w0.size()), w0);
  for (uint32_t i = 0; i < det.v->D; i++) {
    EXPECT_GT(det.v->scale[i], 0.0f) << i;
    EXPECT_TRUE(std::isfinite(det.v->offset[i])) << i;
  }
}

// Seeded noises for the scene; each has unit RMS.
std::vector<float> noise(const std::string &kind, size_t n, unsigned seed) {
  std::mt19937 g(seed);
  auto gauss = [&g]() {  // Box-Muller on 32-bit uniforms
    const double u1 = 1.0 - g() / 4294967296.0, u2 = g() / 4294967296.0;
    return std::sqrt(-2.0 * std::log(u1)) * std::cos(2.0 * M_PI * u2);
  };
  std::vector<float> v(n);
  double y = 0.0;
  for (size_t i = 0; i < n; i++) {
    if (kind == "white") v[i] = static_cast<float>(gauss());
    else if (kind == "brown") v[i] = static_cast<float>(y = 0.995 * y + gauss());  // -6 dB per octave
    else  // mains hum: 50 Hz and its odd harmonics over a faint hiss
      v[i] = static_cast<float>(std::sin(2 * M_PI * 50.0 * i / 16000.0) + 0.5 * std::sin(2 * M_PI * 150.0 * i / 16000.0) +
                                0.25 * std::sin(2 * M_PI * 250.0 * i / 16000.0) + 0.01 * gauss());
  }
  double e = 0.0;
  for (float s : v) e += static_cast<double>(s) * s;
  const double rms = std::sqrt(e / n);
  for (float &s : v) s = static_cast<float>(s / rms);
  return v;
}

struct scene_case {
  const char *noise;
  double speechDbfs;  // RMS of the speech clip over its louder frames
  double noiseDbfs;   // RMS of the noise
};

// Verifies that over 1.5 s of noise alone, the held-out clip in that noise, and 1.5 s of noise
// again, the speech probability exceeds 0.5 in most clearly voiced frames and stays under it in
// nearly all noise frames. The clip's voices and sentences are outside the training set.
TEST(VadWeights, SpeechHighNoiseLowOnHeldOutScene) {
  const std::string pcm = test_read_file(VAD_DATA_DIR "/heldout_speech_16k.s16");
  ASSERT_GT(pcm.size(), 32000u);  // at least 1 s of 16-bit PCM at 16 kHz
  std::vector<float> clip(pcm.size() / 2);
  for (size_t i = 0; i < clip.size(); i++)
    clip[i] = static_cast<int16_t>(static_cast<uint8_t>(pcm[2 * i]) | (static_cast<uint8_t>(pcm[2 * i + 1]) << 8)) /
              32767.0f;
  defaults d;
  const std::string path = shipped_archive();
  const size_t F = d.cfg.frameSize, pad = 150 * F, frames = (clip.size() / F) + 2 * 150;
  const size_t n = frames * F;
  // Clean speech placed after the first pad; clear speech = block energy (the detector's two
  // frames) within 15 dB of the loudest block, so weak tails and word gaps count for neither side.
  const double kClear = std::pow(10.0, -15.0 / 10.0);
  std::vector<float> s(n, 0.0f);
  for (size_t i = 0; i < clip.size(); i++) s[pad + i] = clip[i];
  std::vector<double> E(frames, 0.0);
  double Emax = 0.0;
  for (size_t t = 1; t < frames; t++) {
    for (size_t i = (t - 1) * F; i < (t + 1) * F; i++) E[t] += static_cast<double>(s[i]) * s[i];
    Emax = std::max(Emax, E[t]);
  }
  double eClear = 0.0;
  size_t nClear = 0;
  for (size_t t = 1; t < frames; t++)
    if (E[t] > Emax * kClear) {
      eClear += E[t];
      nClear += 2 * F;
    }
  const double clipRms = std::sqrt(eClear / nClear);

  const scene_case cases[] = {
      {"white", -30.0, -55.0}, {"white", -20.0, -35.0}, {"brown", -25.0, -45.0},
      {"hum", -25.0, -40.0},   {"white", -35.0, -300.0}};  // the last: pauses of digital silence
  for (const scene_case &c : cases) {
    SCOPED_TRACE(std::string(c.noise) + " speech " + std::to_string(c.speechDbfs) + " dBFS, noise " +
                 std::to_string(c.noiseDbfs) + " dBFS");
    const std::vector<float> v = noise(c.noise, n, 7);
    const double gs = std::pow(10.0, c.speechDbfs / 20.0) / clipRms, gn = std::pow(10.0, c.noiseDbfs / 20.0);
    detector det(d.cfg, path);
    ASSERT_NE(det.v, nullptr);
    std::vector<float> x(F);
    size_t speech = 0, speechHit = 0, quiet = 0, quietHit = 0;
    double pSpeech = 0.0, pQuiet = 0.0;
    for (size_t t = 0; t < frames; t++) {
      // 16-bit PCM as the gain controller receives it, scaled by 1/32767 and clipped
      for (size_t i = 0; i < F; i++) {
        const double y = (gs * s[t * F + i] + gn * v[t * F + i]) * 32767.0;
        const double q = std::nearbyint(std::min(32767.0, std::max(-32768.0, y)));
        x[i] = static_cast<float>(std::min(1.0, std::max(-1.0, q / 32767.0)));
      }
      VAD_Proc(det.v, x.data());
      const bool inPad = t >= 10 && (t * F + F <= pad || t * F >= pad + clip.size() + 10 * F);
      const float p = det.v->prob;
      if (E[t] > Emax * kClear) {
        speech++;
        speechHit += p > 0.5f;
        pSpeech += p;
      } else if (inPad) {  // noise alone, once the context stack holds no speech
        quiet++;
        quietHit += p > 0.5f;
        pQuiet += p;
      }
    }
    const double hit = static_cast<double>(speechHit) / speech, fa = static_cast<double>(quietHit) / quiet;
    // Held out over mixed scenes (SNR -5 .. 30 dB) the detector misses 3.6-11.6 % of speech
    // frames in white, brown and hum noise (most of them weak frames under the noise) and fires
    // in 0.3-0.6 % of their noise frames. This scene, 15 dB or more above its noise, gave hit
    // rates of 1.0 with mean probabilities 0.96-0.99, false alarms up to 1.1 % with mean
    // probabilities up to 0.05. The bounds keep about twice that room, for other platforms'
    // rounding of the features.
    EXPECT_GE(hit, 0.85) << speech << " clear speech frames";
    EXPECT_GE(pSpeech / speech, 0.75);
    EXPECT_LE(fa, 0.10) << quiet << " noise frames";
    EXPECT_LE(pQuiet / quiet, 0.25);
  }
}

#ifdef VAD_DEFAULT_ARCHIVE
// Verifies that the default gain-controller archive carries the shipped weights byte for byte
// and keeps the detector values they were trained for (the built-in defaults).
TEST(VadWeights, DefaultArchiveCarriesThemForItsDetectorValues) {
  defaults d;
  AgcCfg c = d.cfg;
  ASSERT_EQ(agcCfgLoad(&c, VAD_DEFAULT_ARCHIVE), 0);
  EXPECT_EQ(c.frameSize, d.cfg.frameSize);
  EXPECT_EQ(c.fs, d.cfg.fs);
  EXPECT_EQ(c.m, d.cfg.m);
  EXPECT_EQ(c.vadContext, d.cfg.vadContext);
  EXPECT_EQ(c.featureBiasAmp, d.cfg.featureBiasAmp);
  EXPECT_EQ(c.preemph, d.cfg.preemph);
  EXPECT_EQ(c.freqLow, d.cfg.freqLow);
  EXPECT_EQ(c.freqUp, d.cfg.freqUp);
  for (const entry_size &s : entry_sizes(d.D)) {
    SCOPED_TRACE(s.name);
    const std::string shipped = test_read_file(std::string(VAD_WEIGHT_DIR "/") + s.name);
    ASSERT_EQ(shipped.size(), static_cast<size_t>(s.floats) * 4);
    std::string got(shipped.size(), '\0');
    ASSERT_EQ(vadParamBinDataLoad(&got[0], s.floats * 4, (std::string("./") + s.name).c_str(), VAD_DEFAULT_ARCHIVE), 0);
    EXPECT_TRUE(got == shipped);
  }
}
#endif

}  // namespace
