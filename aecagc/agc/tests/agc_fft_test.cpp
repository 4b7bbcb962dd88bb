// Tests of the gain controller's real transform: the conventions the core and the detector rely
// on, on top of the shared layer's unscaled pair.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "agc/agc_fft.h"
#include "dsp/dsp_fft.h"

static std::vector<float> noise(uint32_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  std::vector<float> x(n);
  for (float &v : x) v = u(rng);
  return x;
}

// Verifies that the forward transform is the shared layer's unscaled forward, bit for bit: the
// layer's own tests pin that one against a double-precision DFT, with exactly real DC and Nyquist
// bins, so the gain controller's core and detector see the unscaled DFT of bins 0 .. N/2.
TEST(AgcFft, ForwardIsTheSharedUnscaledForward) {
  for (uint32_t N : {2u, 8u, 64u, 512u, 1024u}) {
    SCOPED_TRACE(N);
    AgcFft *st = agcFftNew(N);
    DspFft *ref = dspFftNew(N, 0);
    ASSERT_NE(st, nullptr);
    ASSERT_NE(ref, nullptr);
    EXPECT_EQ(agcFftPoints(st), N);
    const std::vector<float> x = noise(N, 7 + N);
    std::vector<float> X(2 * N, std::numeric_limits<float>::quiet_NaN()), R(N + 2);
    agcFftForward(st, x.data(), X.data());
    dspFftForward(ref, x.data(), R.data());
    EXPECT_TRUE(std::equal(R.begin(), R.end(), X.begin()));
    EXPECT_EQ(X[1], 0.0f);
    EXPECT_EQ(X[N + 1], 0.0f);
    dspFftDelete(ref);
    agcFftDelete(st);
  }
}

// Verifies that the inverse carries the 1/N itself, reads only bins 0 .. N/2 and ignores the
// imaginary parts of bins 0 and N/2: inverse(forward(x)) = x even with junk in those places.
TEST(AgcFft, InverseIsNormalisedAndReadsHalfSpectrumOnly) {
  for (uint32_t N : {2u, 16u, 512u}) {
    SCOPED_TRACE(N);
    AgcFft *st = agcFftNew(N);
    ASSERT_NE(st, nullptr);
    const std::vector<float> x = noise(N, 3 * N);
    std::vector<float> X(2 * N);
    agcFftForward(st, x.data(), X.data());
    for (uint32_t k = N / 2 + 1; k < N; k++) X[2 * k] = X[2 * k + 1] = std::numeric_limits<float>::quiet_NaN();
    X[1] = 1234.0f;
    X[N + 1] = -987.0f;
    std::vector<float> y(N);
    agcFftInverse(st, X.data(), y.data());
    for (uint32_t n = 0; n < N; n++) EXPECT_NEAR(y[n], x[n], 2e-6f) << n;  // a few float ulps of 1
    EXPECT_EQ(X[1], 1234.0f);  // the caller's spectrum is left as it was
    agcFftDelete(st);
  }
}

// Verifies the inverse's scale on a single bin: X[1] = N/2 (real) gives cos(2 pi n / N).
TEST(AgcFft, InverseOfOneBinIsUnitCosine) {
  const uint32_t N = 32;
  AgcFft *st = agcFftNew(N);
  ASSERT_NE(st, nullptr);
  std::vector<float> X(2 * N, 0.0f), y(N);
  X[2] = N / 2.0f;
  agcFftInverse(st, X.data(), y.data());
  for (uint32_t n = 0; n < N; n++) EXPECT_NEAR(y[n], std::cos(2.0 * M_PI * n / N), 1e-6) << n;
  agcFftDelete(st);
}

// Verifies that sizes a real transform cannot have are refused and that null deletes safely.
TEST(AgcFft, RejectsOddOrTinySizes) {
  for (uint32_t N : {0u, 1u, 3u, 511u}) EXPECT_EQ(agcFftNew(N), nullptr) << N;
  agcFftDelete(nullptr);
}
