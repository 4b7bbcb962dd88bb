// Seeded synthetic two-talker scene with a room-like echo path.
#include "scene.h"

#include <kissfft/kiss_fftr.h>
#include <sndfile.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>

#include "run_wav.h"

namespace {

const double kPi = 3.14159265358979323846;

// Two-pole resonator at frequency f (Hz) with bandwidth bw (Hz), unit gain at its peak:
// y[n] = g x[n] + 2 r cos(w) y[n-1] - r^2 y[n-2], r = exp(-pi bw / fs).
struct resonator {
  double a1 = 0, a2 = 0, g = 0, y1 = 0, y2 = 0;
  void set(double f, double bw, int fs) {
    const double r = std::exp(-kPi * bw / fs), w = 2 * kPi * f / fs;
    a1 = 2 * r * std::cos(w);
    a2 = -r * r;
    g = (1 - r) * std::sqrt(1 - 2 * r * std::cos(2 * w) + r * r);
  }
  double step(double x) {
    const double y = g * x + a1 * y1 + a2 * y2;
    y2 = y1;
    y1 = y;
    return y;
  }
};

}  // namespace

void scene_talker(scene_rng &rnd, int fs, double f0Base, double from, double to, double dbfs, std::vector<float> &out,
                  bool consonants) {
  // vowel formants F1..F3 in Hz (a, e, i, o, u)
  static const double kFormants[5][3] = {{730, 1090, 2440}, {530, 1840, 2480}, {270, 2290, 3010},
                                         {570, 840, 2410},  {300, 870, 2240}};
  resonator res[3];
  const size_t n0 = static_cast<size_t>(from * fs), n1 = std::min(out.size(), static_cast<size_t>(to * fs));
  std::vector<float> v(n1 > n0 ? n1 - n0 : 0, 0.0f);
  double phase = 0, f0 = f0Base;
  size_t i = 0;
  while (i < v.size()) {
    const size_t syl = static_cast<size_t>((0.12 + 0.18 * rnd.unit()) * fs);
    const size_t gap = static_cast<size_t>((rnd.unit() < 0.2 ? 0.25 : 0.04 + 0.06 * rnd.unit()) * fs);
    const double *F = kFormants[static_cast<int>(rnd.unit() * 5) % 5];
    for (int k = 0; k < 3; k++) res[k].set(F[k] * (0.9 + 0.2 * rnd.unit()), 60.0 + 40 * k, fs);
    if (consonants && rnd.unit() < 0.6) {
      // a fricative before the vowel: differenced white noise (a rising, broadband spectrum)
      // under a half-sine envelope, 40-100 ms at a third of the vowel's amplitude
      const size_t len = static_cast<size_t>((0.04 + 0.06 * rnd.unit()) * fs);
      float w1 = 0;
      for (size_t j = 0; j < len && i < v.size(); j++, i++) {
        const float w = rnd.next();
        v[i] = static_cast<float>(0.3 * std::sin(kPi * (j + 0.5) / len) * (w - w1));
        w1 = w;
      }
    }
    for (size_t j = 0; j < syl && i < v.size(); j++, i++) {
      f0 = std::max(0.7 * f0Base, std::min(1.4 * f0Base, f0 + 0.02 * rnd.next()));  // pitch wanders
      phase += f0 / fs;
      double src = 0;
      if (phase >= 1) {
        phase -= 1;
        src = 1;  // one glottal pulse per period
      }
      src += 0.02 * rnd.next();  // breath
      const double env = std::sin(kPi * (j + 0.5) / syl);  // syllable envelope
      v[i] = static_cast<float>(env * (res[0].step(src) + 0.5 * res[1].step(src) + 0.25 * res[2].step(src)));
    }
    i += gap;
  }
  double p = 0;
  size_t voiced = 0;
  for (float x : v)
    if (x != 0) {
      p += static_cast<double>(x) * x;
      voiced++;
    }
  const double gain = voiced > 0 && p > 0 ? std::pow(10.0, dbfs / 20) / std::sqrt(p / voiced) : 0;
  for (size_t j = 0; j < v.size(); j++) out[n0 + j] += static_cast<float>(gain * v[j]);
}

void scene_music(scene_rng &rnd, int fs, double from, double to, double dbfs, std::vector<float> &out) {
  // a major pentatonic scale from A2 (110 Hz): semitone steps 0 2 4 7 9 over three octaves
  static const int kSteps[5] = {0, 2, 4, 7, 9};
  const size_t n0 = static_cast<size_t>(from * fs), n1 = std::min(out.size(), static_cast<size_t>(to * fs));
  std::vector<float> v(n1 > n0 ? n1 - n0 : 0, 0.0f);
  const size_t beat = static_cast<size_t>((0.18 + 0.2 * rnd.unit()) * fs);
  for (int voice = 0; voice < 3; voice++) {
    size_t at = static_cast<size_t>(rnd.unit() * beat);
    while (at < v.size()) {
      const int octave = voice == 0 ? 0 : 1 + static_cast<int>(rnd.unit() * 2) % 2;
      const double f = 110 * std::pow(2.0, octave + kSteps[static_cast<int>(rnd.unit() * 5) % 5] / 12.0);
      const double tau = (0.15 + 0.35 * rnd.unit()) * fs, amp = voice == 0 ? 1.0 : 0.6;
      const size_t len = std::min(v.size() - at, static_cast<size_t>(4 * tau));
      // plucked note: harmonics h = 1..6 at 1/h below 7 kHz, 5 ms attack, decay exp(-t / tau)
      for (size_t j = 0; j < len; j++) {
        const double t = static_cast<double>(j), env = std::min(1.0, t / (0.005 * fs)) * std::exp(-t / tau);
        double x = 0;
        for (int h = 1; h <= 6 && h * f < 7000; h++) x += std::sin(2 * kPi * h * f * t / fs) / h;
        v[at + j] += static_cast<float>(amp * env * x);
      }
      at += beat * (1 + static_cast<size_t>(rnd.unit() * 3));
    }
  }
  double p = 0;
  for (float x : v) p += static_cast<double>(x) * x;
  const double gain = p > 0 ? std::pow(10.0, dbfs / 20) / std::sqrt(p / v.size()) : 0;
  for (size_t j = 0; j < v.size(); j++) out[n0 + j] += static_cast<float>(gain * v[j]);
}

namespace {

// Room-like echo path: 20 ms of direct delay, then 120 ms of exponentially decaying seeded taps
// (time constant 25 ms), scaled so the echo power is gain (linear) times the reference power.
std::vector<float> echo_path(scene_rng &rnd, int fs, double gainDb) {
  const int delay = fs * 20 / 1000, len = fs * 140 / 1000;
  std::vector<float> h(len, 0.0f);
  double e = 0;
  for (int i = delay; i < len; i++) {
    h[i] = rnd.next() * static_cast<float>(std::exp(-(i - delay) / (0.025 * fs)));
    e += static_cast<double>(h[i]) * h[i];
  }
  const float g = static_cast<float>(std::pow(10.0, gainDb / 20) / std::sqrt(e));
  for (float &x : h) x *= g;
  return h;
}

}  // namespace

std::vector<float> scene_convolve(const std::vector<float> &x, const std::vector<float> &h) {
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
    X[k].r = re / N;  // the inverse transform is unscaled
    X[k].i = im / N;
  }
  kiss_fftri(inv, X.data(), y.data());
  kiss_fftr_free(fwd);
  kiss_fftr_free(inv);
  y.resize(x.size());
  return y;
}

namespace {

// The timeline in quarters, the echo path and the microphone; talk(which, from, to, out) adds
// one talker's turn (0 far end, 1 near end).
typedef void (*talk_fn)(void *ctx, scene_rng &rnd, int who, double from, double to, std::vector<float> &out);

scene make(uint32_t seed, double seconds, bool nearEnd, talk_fn talk, void *ctx) {
  scene s;
  const size_t n = static_cast<size_t>(seconds * s.fs);
  scene_rng rnd{seed != 0 ? seed : 1u};
  s.ref.assign(n, 0.0f);
  s.near.assign(n, 0.0f);
  const double q = seconds / 4;
  s.farAlone[0] = 0;
  s.farAlone[1] = q;
  s.doubleTalk[0] = 2 * q;
  s.doubleTalk[1] = 3 * q;
  const std::vector<float> h = echo_path(rnd, s.fs, -6);  // echo 6 dB below the reference
  talk(ctx, rnd, 0, 0, q, s.ref);
  talk(ctx, rnd, 0, 2 * q, 3 * q, s.ref);
  if (nearEnd) talk(ctx, rnd, 1, q, seconds - 0.2, s.near);
  s.echo = scene_convolve(s.ref, h);
  s.mic.assign(n, 0.0f);
  for (size_t i = 0; i < n; i++) {
    const float v = s.near[i] + s.echo[i] + 3e-4f * rnd.next();  // noise floor near -75 dBFS
    s.mic[i] = std::max(-1.0f, std::min(1.0f, v));
  }
  return s;
}

// Turn levels in dBFS over the talker's active 10 ms blocks: the far end loud from the
// loudspeaker, the near end at an ordinary speaking level.
const double kFarDbfs = -20, kNearDbfs = -30;

// Gain that brings x to dbfs rms over its blocks within 30 dB of its loudest block.
double speech_gain(const std::vector<float> &x, int fs, double dbfs) {
  const size_t B = static_cast<size_t>(fs / 100);
  std::vector<double> e;
  for (size_t i = 0; i + B <= x.size(); i += B) {
    double p = 0;
    for (size_t j = i; j < i + B; j++) p += static_cast<double>(x[j]) * x[j];
    e.push_back(p / B);
  }
  const double peak = e.empty() ? 0 : *std::max_element(e.begin(), e.end());
  double sum = 0;
  size_t count = 0;
  for (double v : e)
    if (v > peak * 1e-3) {
      sum += v;
      count++;
    }
  return count > 0 && sum > 0 ? std::pow(10.0, dbfs / 20) / std::sqrt(sum / count) : 0;
}

void synthetic_turn(void *, scene_rng &rnd, int who, double from, double to, std::vector<float> &out) {
  // far end: a higher voice; near end: a lower one
  scene_talker(rnd, 16000, who == 0 ? 200 : 110, from, to, who == 0 ? kFarDbfs : kNearDbfs, out);
}

struct recorded {
  std::vector<float> x[2];  // far and near recording at 16 kHz
  double gain[2];
  size_t pos[2];            // where each recording goes on in its next turn
};

void recorded_turn(void *ctx, scene_rng &, int who, double from, double to, std::vector<float> &out) {
  recorded *r = static_cast<recorded *>(ctx);
  const std::vector<float> &v = r->x[who];
  if (v.empty()) return;
  const size_t n0 = static_cast<size_t>(from * 16000), n1 = std::min(out.size(), static_cast<size_t>(to * 16000));
  for (size_t i = n0; i < n1; i++) {
    out[i] += static_cast<float>(r->gain[who] * v[r->pos[who]]);
    r->pos[who] = (r->pos[who] + 1) % v.size();
  }
}

}  // namespace

scene scene_make(uint32_t seed, double seconds, bool nearEnd) {
  return make(seed, seconds, nearEnd, synthetic_turn, nullptr);
}

scene scene_make_speech(uint32_t seed, double seconds, const std::vector<float> &far, const std::vector<float> &near,
                        int fsIn) {
  recorded r{{scene_resample(far, fsIn, 16000), scene_resample(near, fsIn, 16000)}, {0, 0}, {0, 0}};
  r.gain[0] = speech_gain(r.x[0], 16000, kFarDbfs);
  r.gain[1] = speech_gain(r.x[1], 16000, kNearDbfs);
  return make(seed, seconds, true, recorded_turn, &r);
}

std::vector<float> scene_resample(const std::vector<float> &x, int fsIn, int fsOut) {
  if (fsIn == fsOut || fsIn <= 0 || fsOut <= 0) return x;
  const int kZeros = 32;  // zero crossings of the sinc on each side
  const double ratio = static_cast<double>(fsIn) / fsOut;
  const double fc = 0.45 * std::min(fsIn, fsOut) / fsIn;  // cut-off in cycles per input sample
  const double half = kZeros / (2 * fc);                  // input samples on each side of the centre
  const size_t n = static_cast<size_t>(std::floor(x.size() / ratio));
  std::vector<float> y(n);
  for (size_t i = 0; i < n; i++) {
    const double t = i * ratio;  // position in input samples
    const long lo = static_cast<long>(std::ceil(t - half)), hi = static_cast<long>(std::floor(t + half));
    double acc = 0;
    for (long k = std::max(0L, lo); k <= std::min(static_cast<long>(x.size()) - 1, hi); k++) {
      const double d = t - k;
      // h(d) = 2 fc sinc(2 fc d) w(d), Hann window w(d) = 0.5 (1 + cos(pi d / half))
      const double arg = 2 * fc * d;
      const double sinc = std::fabs(arg) < 1e-12 ? 1.0 : std::sin(kPi * arg) / (kPi * arg);
      acc += x[k] * 2 * fc * sinc * 0.5 * (1 + std::cos(kPi * d / half));
    }
    y[i] = static_cast<float>(acc);
  }
  return y;
}

bool scene_read_mono(const std::string &path, std::vector<float> *x, int *fs, std::string *err) {
  SF_INFO info{};
  SNDFILE *sf = sf_open(path.c_str(), SFM_READ, &info);
  if (sf == nullptr) {
    *err = "cannot read " + path + ": " + sf_strerror(nullptr);
    return false;
  }
  std::vector<float> frames(static_cast<size_t>(info.frames * info.channels));
  const sf_count_t got = sf_readf_float(sf, frames.data(), info.frames);
  sf_close(sf);
  x->resize(static_cast<size_t>(got));
  for (sf_count_t i = 0; i < got; i++) (*x)[i] = frames[static_cast<size_t>(i * info.channels)];
  *fs = info.samplerate;
  return true;
}

bool scene_write(const scene &s, const std::string &path, std::string *err) {
  const bool flac = path.size() > 5 && path.compare(path.size() - 5, 5, ".flac") == 0;
  std::string tmp;
  int fd;
  if (!run_temp_create(path, &tmp, &fd, err)) return false;
  SF_INFO info{};
  info.samplerate = s.fs;
  info.channels = 2;
  info.format = (flac ? SF_FORMAT_FLAC : SF_FORMAT_WAV) | SF_FORMAT_PCM_16;
  SNDFILE *sf = sf_open_fd(fd, SFM_WRITE, &info, SF_TRUE);
  if (sf == nullptr) {
    *err = "cannot write " + path + ": " + sf_strerror(nullptr);
    unlink(tmp.c_str());
    return false;
  }
  std::vector<short> frames(2 * s.mic.size());
  for (size_t i = 0; i < s.mic.size(); i++) {
    frames[2 * i] = static_cast<short>(std::lround(32767.0f * s.mic[i]));
    frames[2 * i + 1] = static_cast<short>(std::lround(32767.0f * std::max(-1.0f, std::min(1.0f, s.ref[i]))));
  }
  const bool ok = sf_writef_short(sf, frames.data(), static_cast<sf_count_t>(s.mic.size())) ==
                  static_cast<sf_count_t>(s.mic.size());
  if (sf_close(sf) != 0 || !ok) {
    *err = "cannot write " + path;
    unlink(tmp.c_str());
    return false;
  }
  return run_temp_commit(tmp, path, err);
}
