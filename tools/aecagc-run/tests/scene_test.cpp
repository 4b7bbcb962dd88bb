// The scene generator's resampler, which brings speech recordings (espeak-ng writes 22050 Hz) to
// the pipeline's 16 kHz.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "scene.h"

namespace {

// Amplitude of frequency f (Hz) in x at fs, by correlation with cos and sin over the middle
// half (away from the edges, where the interpolation kernel runs out of samples).
double amplitude(const std::vector<float> &x, int fs, double f) {
  const size_t from = x.size() / 4, to = 3 * x.size() / 4;
  double c = 0, s = 0;
  for (size_t i = from; i < to; i++) {
    c += x[i] * std::cos(2 * M_PI * f * i / fs);
    s += x[i] * std::sin(2 * M_PI * f * i / fs);
  }
  return 2 * std::hypot(c, s) / (to - from);
}

std::vector<float> tone(int fs, double f, double seconds) {
  std::vector<float> x(static_cast<size_t>(seconds * fs));
  for (size_t i = 0; i < x.size(); i++) x[i] = static_cast<float>(0.5 * std::sin(2 * M_PI * f * i / fs));
  return x;
}

// Verifies that 22050 Hz to 16 kHz keeps the length ratio and a 1 kHz and a 6 kHz tone within
// 0.05 dB (the pass band ends at 0.45 x 16 kHz = 7.2 kHz), and takes a 10 kHz tone, which would
// fold to 6 kHz, down by more than 60 dB (the host measures 0.002 dB and 104 dB); 16 kHz to
// 16 kHz changes nothing.
TEST(SceneResample, KeepsThePassBandAndRemovesWhatWouldFold) {
  struct {
    double f, minDb, maxDb;
    double probe;  // frequency looked at in the output
  } cases[] = {{1000, -0.05, 0.05, 1000}, {6000, -0.05, 0.05, 6000}, {10000, -200, -60, 6000}};
  for (const auto &k : cases) {
    const std::vector<float> x = tone(22050, k.f, 0.5);
    const std::vector<float> y = scene_resample(x, 22050, 16000);
    EXPECT_EQ(y.size(), static_cast<size_t>(x.size() * 16000 / 22050)) << k.f;
    const double db = 20 * std::log10(amplitude(y, 16000, k.probe) / 0.5 + 1e-12);
    EXPECT_GE(db, k.minDb) << k.f;
    EXPECT_LE(db, k.maxDb) << k.f;
  }
  const std::vector<float> x = tone(16000, 440, 0.1);
  EXPECT_EQ(scene_resample(x, 16000, 16000), x);
}

}  // namespace
