// The transform layer (real and complex transforms) against a plain double-precision DFT, for the
// build's backend, at the sizes the processors use (echo canceller 256, 512, 1024; gain
// controller 2F rounded up to a power of two: 256 to 2048 for 10 to 64 ms frames) and a few
// small ones.
#include "dsp/dsp_fft.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace {

const uint32_t kSizes[] = {2, 8, 64, 256, 512, 1024, 2048};

std::vector<float> noise(uint32_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  std::vector<float> x(n);
  for (float &v : x) v = u(rng);
  return x;
}

// n floats starting `offset` floats past a 64-byte boundary, filled with `fill`: offset 0 is
// aligned for any vector width, offset 2 only to the 8 bytes the layer's contract asks for.
struct Buf {
  std::vector<float> mem;
  float *p;
  Buf(size_t n, size_t offset, float fill) : mem(n + offset + 16, fill) {
    const uintptr_t a = reinterpret_cast<uintptr_t>(mem.data());
    p = mem.data() + ((64 - a % 64) % 64) / sizeof(float) + offset;
  }
};
const size_t kOffsets[] = {0, 2};

// 10 log10(sum |ref|^2 / sum |got - ref|^2) over n values.
double snrDb(const double *ref, const float *got, size_t n) {
  double sig = 0, err = 0;
  for (size_t i = 0; i < n; i++) {
    sig += ref[i] * ref[i];
    err += (got[i] - ref[i]) * (got[i] - ref[i]);
  }
  return err == 0 ? 400.0 : 10.0 * std::log10(sig / err);
}

// Float rounding of an N-point transform of unit-scale noise leaves errors some 130 dB below the
// signal at these sizes; 110 dB allows the growth with log2 N and any backend's butterfly order
// while still catching a wrong twiddle, sign or scale (each of those costs tens of dB or more).
const double kMinSnrDb = 110.0;

// Verifies the forward transform: the unscaled DFT in bins 0 .. N/2, exactly real DC and Nyquist
// bins, nothing written past bin N/2 and the input left as it was, for input and output each
// aligned or not.
TEST(DspFft, ForwardIsUnscaledDftOfHalfSpectrum) {
  for (uint32_t N : kSizes)
  for (size_t off : kOffsets)
  for (size_t offOut : kOffsets) {
    SCOPED_TRACE(testing::Message() << "N " << N << " offset " << off << " output offset " << offOut);
    DspFft *st = dspFftNew(N, 0);
    ASSERT_NE(st, nullptr) << dspFftBackend();
    EXPECT_EQ(dspFftPoints(st), N);
    const std::vector<float> x0 = noise(N, 7 + N);
    Buf xb(N, off, 0.0f), Xb(N + 4, offOut, std::numeric_limits<float>::quiet_NaN());
    std::copy(x0.begin(), x0.end(), xb.p);
    const float *x = xb.p, *X = Xb.p;
    dspFftForward(st, xb.p, Xb.p);
    std::vector<double> ref(N + 2);
    for (uint32_t k = 0; k <= N / 2; k++) {
      double re = 0, im = 0;
      for (uint32_t n = 0; n < N; n++) {
        const double ph = -2.0 * M_PI * static_cast<double>(k) * n / N;
        re += x0[n] * std::cos(ph);
        im += x0[n] * std::sin(ph);
      }
      ref[2 * k] = re;
      ref[2 * k + 1] = im;
    }
    EXPECT_GT(snrDb(ref.data(), X, N + 2), kMinSnrDb);
    EXPECT_EQ(X[1], 0.0f);
    EXPECT_EQ(X[N + 1], 0.0f);
    EXPECT_TRUE(std::isnan(X[N + 2]) && std::isnan(X[N + 3]));
    EXPECT_TRUE(std::equal(x0.begin(), x0.end(), x));
    dspFftDelete(st);
  }
}

// Verifies the inverse: the unscaled sum over the Hermitian-extended spectrum of bins 0 .. N/2,
// the imaginary parts of bins 0 and N/2 ignored (junk there changes nothing), and the caller's
// spectrum left as it was.
TEST(DspFft, InverseIsUnscaledAndReadsHalfSpectrumOnly) {
  for (uint32_t N : kSizes)
  for (size_t off : kOffsets) {
    SCOPED_TRACE(testing::Message() << "N " << N << " offset " << off);
    DspFft *st = dspFftNew(N, 1);
    ASSERT_NE(st, nullptr) << dspFftBackend();
    std::vector<float> X0 = noise(N + 2, 11 + N);
    X0[1] = 1234.0f;
    X0[N + 1] = -987.0f;
    Buf Xb(N + 2, off, 0.0f), xb(N, off, 0.0f);
    std::copy(X0.begin(), X0.end(), Xb.p);
    const float *X = Xb.p, *x = xb.p;
    dspFftInverse(st, Xb.p, xb.p);
    std::vector<double> ref(N);
    for (uint32_t n = 0; n < N; n++) {
      double s = X0[0] + X0[N] * ((n & 1) ? -1.0 : 1.0);
      for (uint32_t k = 1; k < N / 2; k++) {
        const double ph = 2.0 * M_PI * static_cast<double>(k) * n / N;
        s += 2.0 * (X0[2 * k] * std::cos(ph) - X0[2 * k + 1] * std::sin(ph));
      }
      ref[n] = s;
    }
    EXPECT_GT(snrDb(ref.data(), x, N), kMinSnrDb);
    EXPECT_TRUE(std::equal(X0.begin(), X0.end(), X));
    dspFftDelete(st);
  }
}

// Verifies the pair's scale end to end: inverse(forward(x)) = N x, the 1/N left to the caller.
TEST(DspFft, RoundTripGivesNTimesTheInput) {
  for (uint32_t N : kSizes) {
    SCOPED_TRACE(N);
    DspFft *fwd = dspFftNew(N, 0), *inv = dspFftNew(N, 1);
    ASSERT_NE(fwd, nullptr);
    ASSERT_NE(inv, nullptr);
    const std::vector<float> x = noise(N, 5 * N);
    std::vector<float> X(N + 2), y(N);
    dspFftForward(fwd, x.data(), X.data());
    dspFftInverse(inv, X.data(), y.data());
    std::vector<double> ref(x.begin(), x.end());
    for (double &v : ref) v *= N;
    EXPECT_GT(snrDb(ref.data(), y.data(), N), kMinSnrDb);
    dspFftDelete(fwd);
    dspFftDelete(inv);
  }
}

// Verifies the complex transforms in both directions: the unscaled DFT of N complex values with
// e^(-j2pi kn/N) forward and e^(+j2pi kn/N) inverse, for input and output each aligned or not,
// nothing written past the N values and the input left as it was. The sizes are those of the
// echo canceller's paired constraint (N = 2 frameShift) and a few small ones.
TEST(DspFft, ComplexIsUnscaledDftBothWays) {
  for (uint32_t N : kSizes)
  for (int inverse : {0, 1}) {
    // the reference once per size and direction, from a table of e^(-+j2pi m/N) (the term of
    // (k, n) is m = kn mod N), so that the emulated ARM run does not spend minutes in cos and sin
    const std::vector<float> z0 = noise(2 * N, 13 + N + inverse);
    const double sign = inverse ? 1.0 : -1.0;
    std::vector<double> c(N), sn(N), ref(2 * N);
    for (uint32_t m = 0; m < N; m++) {
      c[m] = std::cos(sign * 2.0 * M_PI * m / N);
      sn[m] = std::sin(sign * 2.0 * M_PI * m / N);
    }
    for (uint32_t k = 0; k < N; k++) {
      double re = 0, im = 0;
      for (uint32_t n = 0; n < N; n++) {
        const uint32_t m = static_cast<uint32_t>((static_cast<uint64_t>(k) * n) % N);
        re += z0[2 * n] * c[m] - z0[2 * n + 1] * sn[m];
        im += z0[2 * n] * sn[m] + z0[2 * n + 1] * c[m];
      }
      ref[2 * k] = re;
      ref[2 * k + 1] = im;
    }
    for (size_t off : kOffsets)
    for (size_t offOut : kOffsets) {
      SCOPED_TRACE(testing::Message() << "N " << N << (inverse ? " inverse" : " forward") << " offset " << off
                                      << " output offset " << offOut);
      DspCfft *st = dspCfftNew(N, inverse);
      ASSERT_NE(st, nullptr) << dspFftBackend();
      EXPECT_EQ(dspCfftPoints(st), N);
      Buf zb(2 * N, off, 0.0f), Zb(2 * N + 2, offOut, std::numeric_limits<float>::quiet_NaN());
      std::copy(z0.begin(), z0.end(), zb.p);
      const float *z = zb.p, *Z = Zb.p;
      if (inverse) dspCfftInverse(st, zb.p, Zb.p);
      else dspCfftForward(st, zb.p, Zb.p);
      EXPECT_GT(snrDb(ref.data(), Z, 2 * N), kMinSnrDb);
      EXPECT_TRUE(std::isnan(Z[2 * N]) && std::isnan(Z[2 * N + 1]));
      EXPECT_TRUE(std::equal(z0.begin(), z0.end(), z));
      dspCfftDelete(st);
    }
  }
}

// Verifies that sizes other than powers of two from 2 to 2^20 are refused by both kinds, that
// null deletes safely and that the backend is one of the three.
TEST(DspFft, RejectsBadSizesAndNamesItsBackend) {
  for (uint32_t N : {0u, 1u, 3u, 6u, 320u, 511u, 1u << 21})
    for (int inverse : {0, 1}) {
      EXPECT_EQ(dspFftNew(N, inverse), nullptr) << N;
      EXPECT_EQ(dspCfftNew(N, inverse), nullptr) << N;
    }
  dspFftDelete(nullptr);
  dspCfftDelete(nullptr);
  const std::string b = dspFftBackend();
  EXPECT_TRUE(b == "kiss" || b == "ne10" || b == "avtx") << b;
}

}  // namespace
