// Whole echo canceller on synthetic echo: seeded references through fixed FIR echo paths of
// 150 ms into one microphone with a noise floor near -70 dB, 3 s at 16 kHz. The attenuation (dB,
// microphone power over output power) is measured over the last second, and its onset as the
// start of the first half-second window that reaches 10 dB; the figures are printed.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include <kissfft/kiss_fftr.h>

#include "aec/aec_api.h"
#include "aec_test_fixture.h"

namespace {

const int kFs = 16000;

// Speech-like reference: noise through a resonance near 500 Hz, in syllables of 4 per second with
// short gaps, so the reference detector also sees pauses.
std::vector<float> speechLike(AecNoise &noise, int n) {
  std::vector<float> x(n);
  const double r = 0.95, w0 = 2 * M_PI * 500.0 / kFs;
  const double a1 = 2 * r * std::cos(w0), a2 = -r * r;
  double y1 = 0, y2 = 0;
  for (int i = 0; i < n; i++) {
    const double y = noise.next() + a1 * y1 + a2 * y2;
    y2 = y1;
    y1 = y;
    const double env = std::pow(std::fabs(std::sin(M_PI * 4.0 * i / kFs)), 0.5);
    x[i] = static_cast<float>(0.02 * y * env);  // peaks near 0.5 of full scale
  }
  return x;
}

std::vector<float> whiteNoise(AecNoise &noise, int n) {
  std::vector<float> x(n);
  for (float &v : x) v = 0.5f * noise.next();
  return x;
}

// Room-like echo path: a 40 ms delay, then 110 ms of exponentially decaying seeded taps.
std::vector<float> echoPath(uint32_t seed, float gain) {
  AecNoise noise(seed);
  const int delay = kFs * 40 / 1000, len = kFs * 150 / 1000;
  std::vector<float> h(len, 0.0f);
  for (int i = delay; i < len; i++) h[i] = gain * noise.next() * std::exp(-(i - delay) / (0.02f * kFs));
  return h;
}

// y = h * x by one real transform of a power of two above the full convolution length.
std::vector<float> convolve(const std::vector<float> &x, const std::vector<float> &h) {
  int N = 2;
  while (N < static_cast<int>(x.size() + h.size())) N *= 2;
  std::vector<float> xa(N, 0.0f), ha(N, 0.0f), y(N);
  std::copy(x.begin(), x.end(), xa.begin());
  std::copy(h.begin(), h.end(), ha.begin());
  std::vector<kiss_fft_cpx> X(N / 2 + 1), H(N / 2 + 1);
  kiss_fftr_cfg fwd = kiss_fftr_alloc(N, 0, nullptr, nullptr), inv = kiss_fftr_alloc(N, 1, nullptr, nullptr);
  kiss_fftr(fwd, xa.data(), X.data());
  kiss_fftr(fwd, ha.data(), H.data());
  for (int k = 0; k <= N / 2; k++) {
    const float re = X[k].r * H[k].r - X[k].i * H[k].i, im = X[k].r * H[k].i + X[k].i * H[k].r;
    X[k].r = re / N;  // the inverse is unscaled
    X[k].i = im / N;
  }
  kiss_fftri(inv, X.data(), y.data());
  kiss_fftr_free(fwd);
  kiss_fftr_free(inv);
  y.resize(x.size());
  return y;
}

double power(const std::vector<float> &x, size_t from, size_t to) {
  double p = 0;
  for (size_t i = from; i < to; i++) p += static_cast<double>(x[i]) * x[i];
  return p;
}

struct EchoCase {
  const char *name;
  int frameShift, taps;
  int refs;
  int post;
  bool speech;
  double minLastSecondDb;  // required attenuation over the last second
};

struct EchoResult {
  double lastSecondDb;
  double onsetSeconds;  // start of the first half-second window reaching 10 dB, -1 if none
};

// Runs 3 s of echo through an instance and measures the attenuation of its callback output.
EchoResult runEcho(const EchoCase &k) {
  const int n = 3 * kFs;
  AecNoise noise(20240601u + static_cast<uint32_t>(k.refs * 10 + (k.speech ? 1 : 0)));
  std::vector<std::vector<float>> refs;
  std::vector<float> mic(n, 0.0f);
  for (int r = 0; r < k.refs; r++) {
    refs.push_back(k.speech ? speechLike(noise, n) : whiteNoise(noise, n));
    const std::vector<float> e = convolve(refs[r], echoPath(77u + r, 0.02f));
    for (int i = 0; i < n; i++) mic[i] += e[i];
  }
  std::vector<float> floorNoise = whiteNoise(noise, n);
  for (int i = 0; i < n; i++) mic[i] += 1.0e-4f * floorNoise[i];  // about -70 dB full scale

  const int kS = k.frameShift;
  const std::string text = "config = { frameShift = " + std::to_string(k.frameShift) + "; taps = " +
                           std::to_string(k.taps) + "; }\ninput = { wavChan = " + std::to_string(1 + k.refs) + "; refChan = " +
                           std::to_string(k.refs) + "; }\nswitch = { aecPostFlag = " + std::to_string(k.post) + "; }";
  aec_api *api = AEC_API_New(aecArchive(text).c_str());
  EXPECT_NE(api, nullptr) << k.name;
  if (api == nullptr) return {0, -1};
  CallbackLog log;
  AEC_API_ProcFuncRegister(api, logCallback, &log);
  std::vector<std::vector<int32_t>> ch(1 + k.refs, std::vector<int32_t>(kS));
  std::vector<float> micQ(n), out;
  for (int f = 0; f + kS <= n; f += kS) {
    for (int i = 0; i < kS; i++) {
      ch[0][i] = static_cast<int32_t>(std::lround(32768.0f * mic[f + i]));
      micQ[f + i] = ch[0][i] / 32768.0f;
      for (int r = 0; r < k.refs; r++) ch[1 + r][i] = static_cast<int32_t>(std::lround(32768.0f * refs[r][f + i]));
    }
    const std::vector<uint8_t> pcm = aecInterleave(ch, 2);
    EXPECT_EQ(aecApiChannDataPartition(api, pcm.data(), static_cast<int>(pcm.size())), 0);
    for (int i = 0; i < kS; i++) out.push_back(aecSampleAt(log.last.data(), i, 2) / 32768.0f);
  }
  AEC_API_Delete(api);

  const size_t end = out.size();
  EchoResult res{10 * std::log10(power(micQ, end - kFs, end) / power(out, end - kFs, end)), -1};
  for (size_t from = 0; from + kFs / 2 <= end; from += kS) {
    const double db = 10 * std::log10(power(micQ, from, from + kFs / 2) / power(out, from, from + kFs / 2));
    if (db >= 10) {
      res.onsetSeconds = static_cast<double>(from) / kFs;
      break;
    }
  }
  return res;
}

// Verifies that echo through a fixed 150 ms path is strongly attenuated once the filters have
// converged, with one and two references, noise and speech-like, with and without post-filter,
// in frames of 256 with 16 taps (256 ms) and in the default frames of 512 with 8 taps. The
// linear filter gains about 7 dB per second with frames of 256 and half that with frames of 512
// (its step size is 0.03 per frame); the bounds lie about 4 dB below the host's figures.
TEST(AecEcho, EchoIsStronglyAttenuatedAfterConvergence) {
  const EchoCase cases[] = {
      {"S256 1 ref noise", 256, 16, 1, 0, false, 17},
      {"S256 1 ref noise post-filter", 256, 16, 1, 1, false, 34},
      {"S256 1 ref speech-like", 256, 16, 1, 0, true, 14},
      {"S256 2 refs noise", 256, 16, 2, 0, false, 13},
      {"S256 2 refs speech-like post-filter", 256, 16, 2, 1, true, 26},
      {"S512 1 ref noise", 512, 8, 1, 0, false, 9},
      {"S512 1 ref noise post-filter", 512, 8, 1, 1, false, 26},
  };
  for (const EchoCase &k : cases) {
    const EchoResult r = runEcho(k);
    printf("[ echo     ] %-36s last second %.1f dB, 10 dB from %.2f s\n", k.name, r.lastSecondDb, r.onsetSeconds);
    EXPECT_GE(r.lastSecondDb, k.minLastSecondDb) << k.name;
    EXPECT_GE(r.onsetSeconds, 0.0) << k.name;
    EXPECT_LE(r.onsetSeconds, 2.0) << k.name;
  }
}

}  // namespace
