// Tests of the detector trainer's pieces: back-propagation against finite differences, training
// independent of the thread count, its network against the detector's own, the resampler's pass
// and stop bands, the voice equaliser's gains, the noise kinds, scene labels and 16-bit quantisation, seeded scenes, and the
// WAV reader.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "agc/agc_cfg.h"
#include "agc/agc_vad.h"
#include "test_temp_dir.h"
#include "vad_mlp.h"
#include "vad_scene.h"

namespace {

std::vector<float> random_row(int D, vad_rng &r) {
  std::vector<float> x(D);
  for (float &v : x) v = static_cast<float>(vad_gauss(r));
  return x;
}

double row_loss(const vad_mlp &net, const float *x, int c, double w) {
  float h1[kHidden], h2[kHidden];
  const double p1 = vad_mlp_forward(net, x, h1, h2);
  return -w * std::log(c == 1 ? p1 : 1.0 - p1);
}

// Verifies that the gradient of every weight and bias matches the central difference of the
// loss, for both classes. Step 1e-2: the loss is summed in single precision (about 1e-7
// relative), so smaller steps drown in rounding; the tolerance covers the O(step^2) term.
TEST(VadTrainer, GradientMatchesFiniteDifferences) {
  vad_rng r(11);
  vad_mlp net;
  vad_mlp_init(net, 5, r);
  for (float &b : net.b0) b = static_cast<float>(vad_range(r, -1.0, 1.0));
  for (float &b : net.b2) b = static_cast<float>(vad_range(r, -1.0, 1.0));
  const std::vector<float> x = random_row(5, r);
  for (int c = 0; c < 2; c++) {
    vad_mlp g;
    vad_mlp_zero_like(g, net);
    float p1;
    vad_mlp_backward(net, x.data(), c, 1.5, g, &p1);
    std::vector<float> *W[6] = {&net.W0, &net.W1, &net.W2, &net.b0, &net.b1, &net.b2};
    const std::vector<float> *G[6] = {&g.W0, &g.W1, &g.W2, &g.b0, &g.b1, &g.b2};
    for (int a = 0; a < 6; a++) {
      for (size_t k = 0; k < W[a]->size(); k++) {
        float &w = (*W[a])[k];
        const float w0 = w;
        const float h = 1e-2f;
        w = w0 + h;
        const double up = row_loss(net, x.data(), c, 1.5);
        w = w0 - h;
        const double down = row_loss(net, x.data(), c, 1.5);
        w = w0;
        const double fd = (up - down) / (2.0 * h);
        ASSERT_NEAR((*G[a])[k], fd, 2e-4 + 2e-2 * std::fabs(fd)) << "class " << c << " array " << a << " index " << k;
      }
    }
  }
}

// Verifies that training on one, three and eight threads gives the same weights bit for bit:
// every batch is cut into the same shards and their gradients are summed in the same order.
TEST(VadTrainer, TrainingIsIndependentOfThreadCount) {
  const int D = 6;
  const size_t n = 300;  // two full batches and a short one
  vad_rng r(9);
  std::vector<float> X(n * D);
  std::vector<uint8_t> y(n);
  for (size_t i = 0; i < n; i++) {
    y[i] = static_cast<uint8_t>(vad_below(r, 2));
    for (int k = 0; k < D; k++) X[i * D + k] = static_cast<float>(vad_gauss(r) + (k == 0 ? 1.5 * y[i] : 0.0));
  }
  std::vector<float> first;
  for (int threads : {1, 3, 8}) {
    vad_rng ri(4), rt(5);
    vad_mlp net;
    vad_mlp_init(net, D, ri);
    vad_train_opts o;
    o.epochs = 2;
    o.threads = threads;
    testing::internal::CaptureStdout();  // one line per epoch
    vad_mlp_train(net, X.data(), y.data(), nullptr, n, o, rt);
    testing::internal::GetCapturedStdout();
    std::vector<float> all = net.W0;
    for (const std::vector<float> *a : {&net.W1, &net.W2, &net.b0, &net.b1, &net.b2})
      all.insert(all.end(), a->begin(), a->end());
    if (first.empty()) {
      first = all;
    } else {
      EXPECT_EQ(all, first) << threads << " threads";
    }
  }
}

// Verifies that the trainer's network gives the probability the detector computes from the same
// weights and inputs, so the stored layout (row j = unit j, output 1 = speech) is the one it reads.
TEST(VadTrainer, ForwardMatchesDetectorNetwork) {
  AgcCfg cfg{};
  AgcCfg *p = &cfg;
  agc_defaultCfg_init(&p, 0);
  ASSERT_EQ(agcCfgDerive(&cfg), 0);
  std::vector<uint64_t> mem(VAD_MemSizeGet(cfg.frameSize, cfg.m, cfg.vadContext) / 8 + 1);
  void *cur = mem.data();
  AgcVad *v = VAD_FeatureNew(cfg.frameSize, cfg.fs, cfg.m, cfg.vadContext, 0, cfg.preemph, cfg.freqLow,
                             cfg.freqUp, cfg.hamming, cfg.fft, &cur);
  ASSERT_NE(v, nullptr);
  const int D = static_cast<int>(v->D);
  vad_rng r(5);
  vad_mlp net;
  vad_mlp_init(net, D, r);
  for (float &b : net.b0) b = static_cast<float>(vad_range(r, -1.0, 1.0));
  for (float &b : net.b2) b = static_cast<float>(vad_range(r, -2.0, 2.0));
  const std::vector<float> *src[6] = {&net.W0, &net.W1, &net.W2, &net.b0, &net.b1, &net.b2};
  for (int k = 0; k < 6; k++) std::copy(src[k]->begin(), src[k]->end(), v->W[k]);
  for (int i = 0; i < D; i++) v->scale[i] = 1.0f;  // offset 0, featureBiasAmp 0: x = stack
  for (int row = 0; row < 20; row++) {
    const std::vector<float> x = random_row(D, r);
    std::copy(x.begin(), x.end(), v->stack);
    VAD_NetProc(v);
    float h1[kHidden], h2[kHidden];
    // the detector rounds the softmax denominator to float: a few ulp apart at most
    EXPECT_NEAR(vad_mlp_forward(net, x.data(), h1, h2), v->prob, 1e-6f) << "row " << row;
  }
  agcCfgRelease(&cfg);
}

double sine_gain_db(double f, int fsIn, int fsOut) {
  std::vector<float> x(fsIn / 2);
  for (size_t i = 0; i < x.size(); i++) x[i] = static_cast<float>(0.5 * std::sin(2 * M_PI * f * i / fsIn));
  const std::vector<float> y = vad_resample(x, fsIn, fsOut);
  double e = 0.0;
  const size_t a = y.size() / 4, b = 3 * y.size() / 4;  // away from the edges' half-empty taps
  for (size_t i = a; i < b; i++) e += static_cast<double>(y[i]) * y[i];
  return 10.0 * std::log10(e / (b - a) / 0.125);  // against the sine's power 0.5^2 / 2
}

// Verifies that resampling espeak-ng's 22050 Hz to 16 kHz keeps speech frequencies within
// 0.05 dB and removes those above the new Nyquist frequency, which would fold into the band.
TEST(VadTrainer, ResamplerKeepsPassbandRemovesAlias) {
  EXPECT_NEAR(sine_gain_db(300.0, 22050, 16000), 0.0, 0.05);
  EXPECT_NEAR(sine_gain_db(4000.0, 22050, 16000), 0.0, 0.05);
  EXPECT_LT(sine_gain_db(9500.0, 22050, 16000), -40.0);
  EXPECT_EQ(vad_resample({0.25f, -0.5f}, 16000, 16000), (std::vector<float>{0.25f, -0.5f}));
}

// Steady-state gain in dB of an equaliser at f Hz, from a 1 s sine after its first 0.25 s.
double eq_gain_db(int type, double f0, double dB, double q, double f) {
  const int fs = 16000;
  std::vector<float> x(fs);
  for (size_t i = 0; i < x.size(); i++) x[i] = static_cast<float>(0.5 * std::sin(2 * M_PI * f * i / fs));
  vad_eq(x, type, f0, dB, q, fs);
  double e = 0.0;
  for (size_t i = fs / 4; i < x.size(); i++) e += static_cast<double>(x[i]) * x[i];
  return 10.0 * std::log10(e / (x.size() - fs / 4) / 0.125);
}

// Verifies the equaliser's cookbook gains: a peak's full gain at its centre and none far from
// it, the shelves' full gain at their end of the band, half of it (in dB) at the corner and none
// at the other end.
TEST(VadTrainer, EqualiserGainsMatchTheCookbook) {
  struct {
    int type;
    double f0, dB, q, f, want, tol;
  } cases[] = {
      {VAD_EQ_PEAK, 1000.0, 6.0, 1.0, 1000.0, 6.0, 0.05},  {VAD_EQ_PEAK, 1000.0, -6.0, 2.0, 1000.0, -6.0, 0.05},
      {VAD_EQ_PEAK, 1000.0, 6.0, 2.0, 7000.0, 0.0, 0.1},   {VAD_EQ_LOW_SHELF, 400.0, 6.0, 0.0, 30.0, 6.0, 0.1},
      {VAD_EQ_LOW_SHELF, 400.0, 6.0, 0.0, 400.0, 3.0, 0.05}, {VAD_EQ_LOW_SHELF, 400.0, 6.0, 0.0, 6000.0, 0.0, 0.1},
      {VAD_EQ_HIGH_SHELF, 3000.0, -6.0, 0.0, 7800.0, -6.0, 0.1}, {VAD_EQ_HIGH_SHELF, 3000.0, -6.0, 0.0, 3000.0, -3.0, 0.05},
      {VAD_EQ_HIGH_SHELF, 3000.0, -6.0, 0.0, 100.0, 0.0, 0.1},
  };
  for (const auto &c : cases)
    EXPECT_NEAR(eq_gain_db(c.type, c.f0, c.dB, c.q, c.f), c.want, c.tol) << c.type << " at " << c.f << " Hz";
}

// Verifies that every noise kind comes out finite, at unit RMS and the same from the same seed,
// and that the kinds keep their character: wind, street and brown noise lie mostly below 1 kHz
// (the first difference, a gain of 2 sin(pi f / fs), keeps under a fifth of their energy; white
// noise keeps twice its energy), keyboard and clicks are impulsive (peaks of 8 RMS and more).
TEST(VadTrainer, NoiseKindsKeepTheirCharacter) {
  std::vector<std::vector<float>> speech(4, std::vector<float>(16000));
  vad_rng rs(2);
  for (auto &c : speech)
    for (size_t i = 0; i < c.size(); i++)
      c[i] = static_cast<float>(0.2 * std::sin(0.06 * i) * (1.0 + std::sin(2 * M_PI * 4.0 * i / 16000.0)));
  const size_t n = 48000;
  for (int kind = 0; kind < VAD_NOISE_KINDS; kind++) {
    SCOPED_TRACE(vad_noise_name(kind));
    vad_rng a(100 + kind), b(100 + kind);
    const std::vector<float> v = vad_noise_make(kind, n, 16000, speech, a);
    ASSERT_EQ(v.size(), n);
    EXPECT_EQ(v, vad_noise_make(kind, n, 16000, speech, b));
    double e = 0.0, ed = 0.0, peak = 0.0;
    for (size_t i = 0; i < n; i++) {
      ASSERT_TRUE(std::isfinite(v[i])) << i;
      e += static_cast<double>(v[i]) * v[i];
      if (i > 0) ed += static_cast<double>(v[i] - v[i - 1]) * (v[i] - v[i - 1]);
      peak = std::max(peak, static_cast<double>(std::fabs(v[i])));
    }
    EXPECT_NEAR(e / n, 1.0, 1e-3);
    if (kind == VAD_WIND || kind == VAD_STREET || kind == VAD_BROWN) {
      EXPECT_LT(ed / e, 0.2);
    }
    if (kind == VAD_WHITE) {
      EXPECT_NEAR(ed / e, 2.0, 0.1);
    }
    if (kind == VAD_KEYBOARD || kind == VAD_CLICKS) {
      EXPECT_GT(peak, 8.0);
    }
  }
}

// Verifies that labels mark the frames whose block (previous and current frame) holds clean
// speech within the rule's range of its utterance's active level, plus the hangover, whatever the
// noise; that a weak sound counts as its own utterance's speech; that each block's level against
// its active level and its SNR come out in dB; and that the mixture is 16-bit PCM scaled by
// 1/32767 and clipped to [-1, 1].
TEST(VadTrainer, SceneLabelsFollowCleanSpeechBlocks) {
  const int F = 160;
  std::vector<float> s(60 * F, 0.0f), v(60 * F);
  vad_rng r(3);
  for (size_t i = 20 * F; i < 30 * F; i++) s[i] = 0.1f * static_cast<float>(std::sin(0.05 * i));
  for (size_t i = 40 * F; i < 41 * F; i++) s[i] = 0.0005f;  // 45 dB under the tone's active level
  for (size_t i = 50 * F; i < 51 * F; i++) s[i] = 0.005f;   // 25 dB under it
  for (float &x : v) x = static_cast<float>(0.3 * vad_gauss(r));
  v[7] = 5.0f;
  // Block energies: tone 1.6 (0.8 at its two edges), 0.004 at 50 and 51, 4e-5 at 40 and 41. The
  // active level of the whole track takes the tone and one 0.004 block, 16.004 / 12 = 1.334; a
  // second utterance from frame 35 has only the weak blocks, (0.008 + 4e-5) / 3 = 0.00268, over
  // which frame 40 sits at -18.3 dB.
  struct label_case {
    const char *name;
    std::vector<size_t> starts;
    vad_label_rule rule;
    std::vector<std::pair<int, int>> speech;  // labelled frame ranges, both ends included
  } cases[] = {
      {"one utterance, 30 dB", {}, {30.0, 0}, {{20, 30}, {50, 51}}},
      {"one utterance, 20 dB", {}, {20.0, 0}, {{20, 30}}},
      {"hangover of two frames", {}, {30.0, 2}, {{20, 32}, {50, 53}}},
      {"second utterance from frame 35", {35 * F}, {30.0, 0}, {{20, 30}, {40, 41}, {50, 51}}},
  };
  for (const label_case &c : cases) {
    SCOPED_TRACE(c.name);
    const vad_scene sc = vad_scene_mix(s, v, F, c.starts, c.rule);
    ASSERT_EQ(sc.label.size(), 60u);
    for (int t = 0; t < 60; t++) {
      bool speech = false;
      for (const auto &run : c.speech) speech = speech || (t >= run.first && t <= run.second);
      EXPECT_EQ(sc.label[t], speech ? 1 : 0) << "frame " << t;
    }
  }
  const vad_scene sc = vad_scene_mix(s, v, F, {}, {30.0, 0});
  // tone power 0.1^2 / 2 against noise power 0.3^2: -12.6 dB
  EXPECT_NEAR(sc.blockSnr[25], -12.6, 1.0);
  EXPECT_NEAR(sc.rel[25], 10.0 * std::log10(1.6 / (16.004 / 12)), 0.05);
  EXPECT_NEAR(sc.rel[50], 10.0 * std::log10(0.004 / (16.004 / 12)), 0.05);
  EXPECT_LT(sc.rel[10], -200.0f);  // silence
  EXPECT_EQ(sc.x[7], 1.0f);
  for (float x : sc.x) {
    const double q = x * 32767.0;
    ASSERT_NEAR(q, std::nearbyint(q), 1e-2);
  }
  // a steady sound never reaches the 15.9 dB ratio: its mean is its level
  const double steady[4] = {2.0, 2.0, 2.0, 0.0}, none[2] = {0.0, 0.0};
  EXPECT_DOUBLE_EQ(vad_active_level(steady, 4), 2.0);
  EXPECT_EQ(vad_active_level(none, 2), 0.0);
}

// Verifies that one seed gives the same scene twice and another seed a different one.
TEST(VadTrainer, ScenesAreReproducibleFromTheSeed) {
  std::vector<std::vector<float>> speech(3, std::vector<float>(8000));
  vad_rng r(1);
  for (auto &c : speech)
    for (float &x : c) x = static_cast<float>(0.2 * vad_gauss(r));
  vad_rng a(42), b(42), c(43);
  const vad_label_rule rule;
  const vad_scene s1 = vad_scene_make(speech, 16000, 160, rule, a), s2 = vad_scene_make(speech, 16000, 160, rule, b);
  const vad_scene s3 = vad_scene_make(speech, 16000, 160, rule, c);
  EXPECT_EQ(s1.x, s2.x);
  EXPECT_EQ(s1.label, s2.label);
  EXPECT_NE(s1.x, s3.x);
}

std::string le(uint32_t v, int bytes) {
  std::string s;
  for (int i = 0; i < bytes; i++) s.push_back(static_cast<char>((v >> (8 * i)) & 0xffu));
  return s;
}

std::string wav(int channels, int bits, const std::string &extra, const std::string &data) {
  const std::string fmt = "fmt " + le(16, 4) + le(1, 2) + le(channels, 2) + le(22050, 4) +
                          le(22050 * channels * bits / 8, 4) + le(channels * bits / 8, 2) + le(bits, 2);
  const std::string body = "WAVE" + fmt + extra + "data" + le(static_cast<uint32_t>(data.size()), 4) + data;
  return "RIFF" + le(static_cast<uint32_t>(body.size()), 4) + body;
}

// Verifies that mono 16-bit PCM reads back sample for sample past an odd-sized chunk, and that
// other layouts and truncated or foreign files are refused.
TEST(VadTrainer, WavReaderTakesMono16Only) {
  const std::string pcm = le(0x7fff, 2) + le(0x8001, 2) + le(0x0100, 2);
  const std::string odd = "LIST" + le(3, 4) + "abc" + std::string(1, '\0');  // padded to even
  struct wav_case {
    const char *name;
    std::string bytes;
    bool ok;
  } cases[] = {
      {"mono 16-bit after an odd chunk", wav(1, 16, odd, pcm), true},
      {"stereo", wav(2, 16, "", pcm + pcm), false},
      {"8-bit", wav(1, 8, "", pcm), false},
      {"truncated header", wav(1, 16, "", pcm).substr(0, 20), false},
      {"not RIFF", "RIFX" + wav(1, 16, "", pcm).substr(4), false},
  };
  const std::string dir = test_temp_dir();
  for (const wav_case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir + "/clip.wav";
    ASSERT_TRUE(test_write_file(path, c.bytes));
    std::vector<float> x;
    int fs = 0;
    ASSERT_EQ(vad_wav_read(path, x, fs), c.ok);
    if (c.ok) {
      EXPECT_EQ(fs, 22050);
      EXPECT_EQ(x, (std::vector<float>{1.0f, -1.0f, 256.0f / 32767.0f}));
    }
  }
}

}  // namespace
