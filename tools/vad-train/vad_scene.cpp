// vad-train/vad_scene.cpp: speech clips, synthetic noises and their labelled mixtures.
#include "vad_scene.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

static const double kPi = 3.14159265358979323846;

double vad_uniform(vad_rng &r) { return static_cast<double>(r.g()) * (1.0 / 4294967296.0); }

double vad_range(vad_rng &r, double lo, double hi) { return lo + (hi - lo) * vad_uniform(r); }

int vad_below(vad_rng &r, int n) {
  int k = static_cast<int>(vad_uniform(r) * n);
  return k < n ? k : n - 1;
}

// Box-Muller: sqrt(-2 ln u1) cos(2 pi u2), u1 in (0, 1].
double vad_gauss(vad_rng &r) {
  const double u1 = 1.0 - vad_uniform(r), u2 = vad_uniform(r);
  return std::sqrt(-2.0 * std::log(u1)) * std::cos(2.0 * kPi * u2);
}

const char *vad_noise_name(int kind) {
  static const char *const names[VAD_NOISE_KINDS] = {"white", "pink",  "brown",    "babble", "hum", "clicks",
                                                      "music", "tv",    "keyboard", "street", "wind"};
  return kind >= 0 && kind < VAD_NOISE_KINDS ? names[kind] : "?";
}

bool vad_noise_stationary(int kind) {
  return kind == VAD_WHITE || kind == VAD_PINK || kind == VAD_BROWN || kind == VAD_HUM;
}

static uint32_t le16(const unsigned char *p) { return p[0] | (p[1] << 8); }
static uint32_t le32(const unsigned char *p) {
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

bool vad_wav_read(const std::string &path, std::vector<float> &x, int &fs) {
  FILE *f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) {
    std::fprintf(stderr, "vad-train: cannot open %s\n", path.c_str());
    return false;
  }
  std::vector<unsigned char> b;
  unsigned char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) b.insert(b.end(), buf, buf + n);
  std::fclose(f);
  if (b.size() < 12 || std::memcmp(b.data(), "RIFF", 4) != 0 || std::memcmp(b.data() + 8, "WAVE", 4) != 0) {
    std::fprintf(stderr, "vad-train: %s is not a WAV file\n", path.c_str());
    return false;
  }
  bool fmtOk = false;
  for (size_t pos = 12; pos + 8 <= b.size();) {
    const uint32_t len = le32(&b[pos + 4]);
    const size_t body = pos + 8, avail = b.size() - body;
    if (std::memcmp(&b[pos], "fmt ", 4) == 0 && len >= 16 && avail >= 16) {
      fmtOk = le16(&b[body]) == 1 && le16(&b[body + 2]) == 1 && le16(&b[body + 14]) == 16;
      fs = static_cast<int>(le32(&b[body + 4]));
    } else if (std::memcmp(&b[pos], "data", 4) == 0 && fmtOk) {
      const size_t count = std::min<size_t>(len, avail) / 2;
      x.resize(count);
      for (size_t i = 0; i < count; i++)
        x[i] = static_cast<float>(static_cast<int16_t>(le16(&b[body + 2 * i]))) / 32767.0f;
      return true;
    }
    if (len > avail) break;
    pos = body + len + (len & 1u);  // chunks are padded to even lengths
  }
  std::fprintf(stderr, "vad-train: %s is not mono 16-bit PCM\n", path.c_str());
  return false;
}

// y[n] = sum_k x[k] g sinc(g (p - k)) w(p - k) at p = n fsIn / fsOut, g = 2 fc / fsIn, with a Hann
// window w over |d| < Z input samples.
std::vector<float> vad_resample(const std::vector<float> &x, int fsIn, int fsOut) {
  if (fsIn == fsOut) return x;
  const double g = 0.95 * std::min(fsIn, fsOut) / fsIn;
  const int Z = 32;
  const size_t n = static_cast<size_t>(static_cast<double>(x.size()) * fsOut / fsIn);
  std::vector<float> y(n);
  for (size_t i = 0; i < n; i++) {
    const double p = static_cast<double>(i) * fsIn / fsOut;
    const long k0 = static_cast<long>(std::floor(p)) - Z + 1, k1 = static_cast<long>(std::floor(p)) + Z;
    double acc = 0.0;
    for (long k = std::max(k0, 0L); k <= k1 && k < static_cast<long>(x.size()); k++) {
      const double d = p - static_cast<double>(k);
      if (std::fabs(d) >= Z) continue;
      const double u = g * d;
      const double sinc = u == 0.0 ? 1.0 : std::sin(kPi * u) / (kPi * u);
      acc += x[k] * g * sinc * 0.5 * (1.0 + std::cos(kPi * d / Z));
    }
    y[i] = static_cast<float>(acc);
  }
  return y;
}

static void unit_rms(std::vector<float> &v) {
  double e = 0.0;
  for (float s : v) e += static_cast<double>(s) * s;
  const double rms = std::sqrt(e / std::max<size_t>(v.size(), 1));
  if (rms > 0.0)
    for (float &s : v) s = static_cast<float>(s / rms);
}

// Continuous talk of one voice: clips one after another from a random start.
static std::vector<float> talker(size_t n, const std::vector<std::vector<float>> &speech, vad_rng &r) {
  std::vector<float> t;
  while (t.size() < n + 16000) {
    const std::vector<float> &c = speech[vad_below(r, static_cast<int>(speech.size()))];
    t.insert(t.end(), c.begin(), c.end());
  }
  const size_t off = vad_below(r, static_cast<int>(t.size() - n));
  std::vector<float> out(t.begin() + off, t.begin() + off + n);
  unit_rms(out);
  return out;
}

// One-pole low-pass in place: y += a (x - y), a = 1 - exp(-2 pi fc / fs).
static void lowpass(std::vector<float> &v, double fc, int fs) {
  const double a = 1.0 - std::exp(-2.0 * kPi * fc / fs);
  double y = 0.0;
  for (float &x : v) x = static_cast<float>(y += a * (x - y));
}

// One-pole high-pass in place: x minus its low-passed self.
static void highpass(std::vector<float> &v, double fc, int fs) {
  const double a = 1.0 - std::exp(-2.0 * kPi * fc / fs);
  double y = 0.0;
  for (float &x : v) {
    y += a * (x - y);
    x = static_cast<float>(x - y);
  }
}

// Room reverberation after Schroeder, "Natural sounding artificial reverberation" (1962): four
// parallel feedback combs (gain g = 10^(-3 d / T60) for delay d) into two series all-passes;
// out = dry x + wet reverb.
static void reverb(std::vector<float> &v, int fs, double T60, double dry, double wet) {
  static const double combMs[4] = {29.7, 37.1, 41.1, 43.7}, apMs[2] = {5.0, 1.7};
  const size_t n = v.size();
  std::vector<float> y(n, 0.0f);
  for (double ms : combMs) {
    const size_t d = static_cast<size_t>(ms * 1e-3 * fs);
    const float g = static_cast<float>(std::pow(10.0, -3.0 * ms * 1e-3 / T60));
    std::vector<float> c(n, 0.0f);
    for (size_t i = 0; i < n; i++) c[i] = v[i] + (i >= d ? g * c[i - d] : 0.0f);
    for (size_t i = 0; i < n; i++) y[i] += 0.25f * c[i];
  }
  for (double ms : apMs) {  // y[i] = -g x[i] + x[i - d] + g y[i - d], g = 0.7
    const size_t d = static_cast<size_t>(ms * 1e-3 * fs);
    std::vector<float> a(n);
    for (size_t i = 0; i < n; i++)
      a[i] = -0.7f * y[i] + (i >= d ? y[i - d] + 0.7f * a[i - d] : 0.0f);
    y.swap(a);
  }
  for (size_t i = 0; i < n; i++) v[i] = static_cast<float>(dry * v[i] + wet * y[i]);
}

// Direct form I in double precision.
void vad_eq(std::vector<float> &v, int type, double f0, double dB, double q, int fs) {
  const double A = std::pow(10.0, dB / 40.0), w = 2.0 * kPi * f0 / fs, cw = std::cos(w), sw = std::sin(w);
  double b[3], a[3];
  if (type == VAD_EQ_PEAK) {
    const double al = sw / (2.0 * q);
    b[0] = 1.0 + al * A; b[1] = -2.0 * cw; b[2] = 1.0 - al * A;
    a[0] = 1.0 + al / A; a[1] = -2.0 * cw; a[2] = 1.0 - al / A;
  } else {
    const double al = sw / 2.0 * std::sqrt(2.0), s = type == VAD_EQ_LOW_SHELF ? 1.0 : -1.0, sa = 2.0 * std::sqrt(A) * al;
    b[0] = A * ((A + 1.0) - s * (A - 1.0) * cw + sa);
    b[1] = s * 2.0 * A * ((A - 1.0) - s * (A + 1.0) * cw);
    b[2] = A * ((A + 1.0) - s * (A - 1.0) * cw - sa);
    a[0] = (A + 1.0) + s * (A - 1.0) * cw + sa;
    a[1] = -s * 2.0 * ((A - 1.0) + s * (A + 1.0) * cw);
    a[2] = (A + 1.0) + s * (A - 1.0) * cw - sa;
  }
  double x1 = 0.0, x2 = 0.0, y1 = 0.0, y2 = 0.0;
  for (float &x : v) {
    const double y = (b[0] * x + b[1] * x1 + b[2] * x2 - a[1] * y1 - a[2] * y2) / a[0];
    x2 = x1; x1 = x; y2 = y1; y1 = y;
    x = static_cast<float>(y);
  }
}

// Slow random envelope: exp(depth z), z low-pass filtered Gaussian noise (cut-off fc Hz)
// normalised to unit RMS.
static std::vector<float> envelope(size_t n, int fs, double fc, double depth, vad_rng &r) {
  std::vector<float> z(n);
  for (float &x : z) x = static_cast<float>(vad_gauss(r));
  lowpass(z, fc, fs);
  lowpass(z, fc, fs);
  unit_rms(z);
  for (float &x : z) x = static_cast<float>(std::exp(depth * x));
  return z;
}

// Adds one note to v: a periodic tone of nh harmonics with amplitudes h^-q (only odd ones when
// `odd`), read from a one-period table at frequency f0 (vibrato: 5.5 Hz, relative depth vib),
// under an attack/decay/sustain/release envelope; start and length in samples.
static void add_note(std::vector<float> &v, size_t start, size_t len, double f0, double amp, double q, bool odd,
                     double vib, int fs, vad_rng &r) {
  const int T = 1024;
  std::vector<float> table(T + 1, 0.0f);
  for (int h = 1; h * f0 < 0.45 * fs && h <= 30; h++) {
    if (odd && h % 2 == 0) continue;
    const double a = std::pow(h, -q) * vad_range(r, 0.5, 1.0), ph = vad_range(r, 0.0, 2.0 * kPi);
    for (int i = 0; i < T; i++) table[i] += static_cast<float>(a * std::sin(2.0 * kPi * h * i / T + ph));
  }
  table[T] = table[0];
  const double att = vad_range(r, 0.003, 0.08) * fs, dec = vad_range(r, 0.05, 0.4) * fs;
  const double sus = vad_range(r, 0.2, 0.9), rel = vad_range(r, 0.02, 0.3) * fs;
  double ph = 0.0;
  for (size_t i = 0; i < len + static_cast<size_t>(rel) && start + i < v.size(); i++) {
    const double t = static_cast<double>(i);
    double e = t < att ? t / att : t < att + dec ? 1.0 - (1.0 - sus) * (t - att) / dec : sus;
    if (t >= len) e = sus * std::exp(-5.0 * (t - len) / rel);
    const double f = f0 * (1.0 + vib * std::sin(2.0 * kPi * 5.5 * t / fs));
    const double p = ph * T;
    const int k = static_cast<int>(p);
    v[start + i] += static_cast<float>(amp * e * (table[k] + (p - k) * (table[k + 1] - table[k])));
    ph += f / fs;
    ph -= std::floor(ph);
  }
}

// Adds one drum hit: kick (a sine falling from 150 to 50 Hz), snare (noise with a 180 Hz tone)
// or hi-hat (high-passed noise), exponentially decaying.
static void add_drum(std::vector<float> &v, size_t start, int type, double amp, int fs, vad_rng &r) {
  const double tau = (type == 0 ? vad_range(r, 0.05, 0.2) : type == 1 ? vad_range(r, 0.04, 0.12)
                                                                      : vad_range(r, 0.01, 0.05)) * fs;
  double ph = 0.0, prev = 0.0;
  for (size_t i = 0; i < static_cast<size_t>(5 * tau) && start + i < v.size(); i++) {
    const double t = static_cast<double>(i), e = amp * std::exp(-t / tau);
    double s;
    if (type == 0) {
      ph += 2.0 * kPi * (50.0 + 100.0 * std::exp(-t / (0.03 * fs))) / fs;
      s = std::sin(ph);
    } else if (type == 1) {
      s = 0.7 * vad_gauss(r) + 0.5 * std::sin(2.0 * kPi * 180.0 * t / fs);
    } else {
      const double w = vad_gauss(r);
      s = w - prev;  // first difference: a rising, high-frequency noise
      prev = w;
    }
    v[start + i] += static_cast<float>(e * s);
  }
}

// Synthetic music: a tempo of 60 .. 160 beats per minute, a key and a major or minor scale, then a
// melody (notes of half to two beats, sometimes with vibrato), chords of three or four notes
// (two to four beats), a bass line and drums, each part present or not at random.
static std::vector<float> music(size_t n, int fs, vad_rng &r) {
  std::vector<float> v(n, 0.0f);
  static const int major[7] = {0, 2, 4, 5, 7, 9, 11}, minor[7] = {0, 2, 3, 5, 7, 8, 10};
  const int *scale = vad_below(r, 2) == 0 ? major : minor;
  const int root = 45 + vad_below(r, 12);  // MIDI note of the key
  const double beat = 60.0 / vad_range(r, 60.0, 160.0) * fs;
  auto hz = [](int midi) { return 440.0 * std::pow(2.0, (midi - 69) / 12.0); };
  auto degree = [&](int d) { return root + 12 * (d >= 0 ? d / 7 : (d - 6) / 7) + scale[((d % 7) + 7) % 7]; };
  const bool melody = vad_uniform(r) < 0.8, chords = !melody || vad_uniform(r) < 0.6;
  const bool bass = vad_uniform(r) < 0.5, drums = vad_uniform(r) < 0.5;
  const double q = vad_range(r, 0.5, 2.0);
  const bool odd = vad_uniform(r) < 0.25;
  if (melody) {
    const double vib = vad_uniform(r) < 0.4 ? vad_range(r, 0.002, 0.01) : 0.0;
    int d = 7 + vad_below(r, 7);
    for (double t = 0.0; t < n;) {
      const double len = beat * (0.5 * (1 + vad_below(r, 4)));
      d += vad_below(r, 5) - 2;
      d = std::max(4, std::min(18, d));
      if (vad_uniform(r) < 0.85)
        add_note(v, static_cast<size_t>(t), static_cast<size_t>(0.9 * len), hz(degree(d) + 12), 1.0, q, odd, vib, fs, r);
      t += len;
    }
  }
  if (chords) {
    const double qc = vad_range(r, 0.8, 2.5);
    for (double t = 0.0; t < n;) {
      const double len = beat * (2 + vad_below(r, 3));
      const int d = vad_below(r, 7), notes = 3 + vad_below(r, 2);
      for (int k = 0; k < notes; k++)
        add_note(v, static_cast<size_t>(t), static_cast<size_t>(len), hz(degree(d + 2 * k)), 0.5, qc, false, 0.0, fs, r);
      t += len;
    }
  }
  if (bass)
    for (double t = 0.0; t < n; t += beat)
      add_note(v, static_cast<size_t>(t), static_cast<size_t>(0.8 * beat), hz(degree(vad_below(r, 7)) - 12), 0.8, 1.5,
               false, 0.0, fs, r);
  if (drums)
    for (int b = 0; b * beat < n; b++) {
      const size_t t = static_cast<size_t>(b * beat);
      if (b % 2 == 0) add_drum(v, t, 0, 1.5, fs, r);
      if (b % 2 == 1) add_drum(v, t, 1, 0.8, fs, r);
      add_drum(v, t, 2, 0.3, fs, r);
      add_drum(v, t + static_cast<size_t>(beat / 2), 2, 0.2, fs, r);
    }
  return v;
}

// Typing: bursts of 3 .. 15 keys 80 .. 300 ms apart with pauses of 0.3 .. 2 s; every key a press
// and a softer release 60 .. 120 ms later, each a low thump, a few damped resonances of 1 .. 7 kHz
// and a short noise burst; over a faint hiss.
static std::vector<float> keyboard(size_t n, int fs, vad_rng &r) {
  std::vector<float> v(n);
  for (float &x : v) x = static_cast<float>(0.002 * vad_gauss(r));
  auto click = [&](size_t at, double amp) {
    const double fr[3] = {vad_range(r, 1000.0, 7000.0), vad_range(r, 1000.0, 7000.0), vad_range(r, 150.0, 400.0)};
    const double tau[3] = {vad_range(r, 0.001, 0.006) * fs, vad_range(r, 0.001, 0.006) * fs,
                           vad_range(r, 0.005, 0.015) * fs};
    const double tn = vad_range(r, 0.0005, 0.002) * fs;
    for (size_t i = 0; i < static_cast<size_t>(5 * tau[2]) && at + i < n; i++) {
      const double t = static_cast<double>(i);
      double s = std::exp(-t / tn) * vad_gauss(r);
      for (int k = 0; k < 3; k++) s += 0.6 * std::exp(-t / tau[k]) * std::sin(2.0 * kPi * fr[k] * t / fs);
      v[at + i] += static_cast<float>(amp * s);
    }
  };
  for (double t = vad_range(r, 0.0, 0.5) * fs; t < n;) {
    const int keys = 3 + vad_below(r, 13);
    for (int k = 0; k < keys && t < n; k++) {
      const double amp = std::pow(10.0, vad_range(r, -6.0, 0.0) / 20.0);
      click(static_cast<size_t>(t), amp);
      click(static_cast<size_t>(t + vad_range(r, 0.06, 0.12) * fs), 0.5 * amp);
      t += vad_range(r, 0.08, 0.3) * fs;
    }
    t += vad_range(r, 0.3, 2.0) * fs;
  }
  return v;
}

// Street: brown rumble that swells slowly, vehicles passing every 1.5 .. 6 s (low-passed noise
// under a bell-shaped swell of 2 .. 6 s), sometimes a horn (a buzzy 300 .. 500 Hz tone).
static std::vector<float> street(size_t n, int fs, vad_rng &r) {
  std::vector<float> v(n);
  double y = 0.0;
  for (float &x : v) x = static_cast<float>(y = 0.99 * y + vad_gauss(r));
  const std::vector<float> e = envelope(n, fs, 0.3, 0.3, r);
  for (size_t i = 0; i < n; i++) v[i] *= e[i];
  unit_rms(v);
  for (double t = vad_range(r, -3.0, 1.0) * fs; t < n; t += vad_range(r, 1.5, 6.0) * fs) {
    const double dur = vad_range(r, 2.0, 6.0) * fs, peak = std::pow(10.0, vad_range(r, 0.0, 12.0) / 20.0);
    if (t + dur <= 1.0) continue;  // passed before the scene starts
    const size_t a = static_cast<size_t>(std::max(0.0, t)), b = std::min(n, static_cast<size_t>(t + dur));
    if (a >= b) continue;
    std::vector<float> car(b - a);
    for (float &x : car) x = static_cast<float>(vad_gauss(r));
    lowpass(car, vad_range(r, 300.0, 1500.0), fs);
    lowpass(car, vad_range(r, 300.0, 1500.0), fs);
    unit_rms(car);
    for (size_t i = a; i < b; i++) {
      const double u = (static_cast<double>(i) - t) / dur - 0.5;  // -0.5 .. 0.5 over the pass
      v[i] += static_cast<float>(peak * std::exp(-u * u * 18.0) * car[i - a]);
    }
  }
  if (vad_uniform(r) < 0.2) {
    const size_t at = vad_below(r, static_cast<int>(n));
    add_note(v, at, static_cast<size_t>(vad_range(r, 0.2, 0.6) * fs), vad_range(r, 300.0, 500.0), 1.0, 0.7, false,
             0.0, fs, r);
  }
  return v;
}

// Wind on a microphone: noise low-passed twice at 50 .. 400 Hz under gusts (a slow envelope of
// 0.3 .. 2 Hz with 0.5 .. 1.5 nepers of spread), with a little broadband hiss.
static std::vector<float> wind(size_t n, int fs, vad_rng &r) {
  std::vector<float> v(n);
  for (float &x : v) x = static_cast<float>(vad_gauss(r));
  const double fc = vad_range(r, 50.0, 400.0);
  lowpass(v, fc, fs);
  lowpass(v, fc, fs);
  unit_rms(v);
  const std::vector<float> e = envelope(n, fs, vad_range(r, 0.3, 2.0), vad_range(r, 0.5, 1.5), r);
  for (size_t i = 0; i < n; i++) v[i] = static_cast<float>(v[i] * e[i] + 0.02 * vad_gauss(r));
  return v;
}

std::vector<float> vad_noise_make(int kind, size_t n, int fs, const std::vector<std::vector<float>> &speech,
                                  vad_rng &r) {
  std::vector<float> v(n, 0.0f);
  switch (kind) {
    case VAD_PINK: {
      // Paul Kellet's refined pink filter: sum of first-order sections, -3 dB per octave
      // within 0.5 dB from 10 Hz up at 44.1 kHz (close enough at 16 kHz for a training noise).
      double b[7] = {0, 0, 0, 0, 0, 0, 0};
      for (size_t i = 0; i < n; i++) {
        const double w = vad_gauss(r);
        b[0] = 0.99886 * b[0] + w * 0.0555179;
        b[1] = 0.99332 * b[1] + w * 0.0750759;
        b[2] = 0.96900 * b[2] + w * 0.1538520;
        b[3] = 0.86650 * b[3] + w * 0.3104856;
        b[4] = 0.55000 * b[4] + w * 0.5329522;
        b[5] = -0.7616 * b[5] - w * 0.0168980;
        v[i] = static_cast<float>(b[0] + b[1] + b[2] + b[3] + b[4] + b[5] + b[6] + w * 0.5362);
        b[6] = w * 0.115926;
      }
      break;
    }
    case VAD_BROWN: {
      // leaky integrator y = 0.995 y + w: -6 dB per octave above fs (1 - 0.995) / 2 pi
      double y = 0.0;
      for (size_t i = 0; i < n; i++) v[i] = static_cast<float>(y = 0.995 * y + vad_gauss(r));
      break;
    }
    case VAD_BABBLE: {
      // a crowd at a distance: 6 .. 20 voices at levels 6 dB apart, low-passed at 1 .. 4 kHz
      // (air and furniture take the highs), in a room of T60 0.3 .. 1.5 s heard mostly reverberant
      if (speech.empty()) return vad_noise_make(VAD_WHITE, n, fs, speech, r);
      const int talkers = 6 + vad_below(r, 15);
      for (int k = 0; k < talkers; k++) {
        const std::vector<float> t = talker(n, speech, r);
        const float g = static_cast<float>(std::pow(10.0, -vad_range(r, 0.0, 6.0) / 20.0));
        for (size_t i = 0; i < n; i++) v[i] += g * t[i];
      }
      lowpass(v, vad_range(r, 1000.0, 4000.0), fs);
      reverb(v, fs, vad_range(r, 0.3, 1.5), vad_range(r, 0.1, 0.6), 1.0);
      break;
    }
    case VAD_TV: {
      // one talker through a small loudspeaker (150 Hz .. 4 kHz) in a room, sometimes with a
      // music bed 10 .. 20 dB under it
      if (speech.empty()) return vad_noise_make(VAD_WHITE, n, fs, speech, r);
      v = talker(n, speech, r);
      highpass(v, 150.0, fs);
      lowpass(v, vad_range(r, 3000.0, 5000.0), fs);
      reverb(v, fs, vad_range(r, 0.2, 0.6), 1.0, vad_range(r, 0.2, 0.6));
      if (vad_uniform(r) < 0.3) {
        unit_rms(v);
        std::vector<float> bed = music(n, fs, r);
        unit_rms(bed);
        const float g = static_cast<float>(std::pow(10.0, -vad_range(r, 10.0, 20.0) / 20.0));
        for (size_t i = 0; i < n; i++) v[i] += g * bed[i];
      }
      break;
    }
    case VAD_MUSIC:
      v = music(n, fs, r);
      break;
    case VAD_KEYBOARD:
      v = keyboard(n, fs, r);
      break;
    case VAD_STREET:
      v = street(n, fs, r);
      break;
    case VAD_WIND:
      v = wind(n, fs, r);
      break;
    case VAD_HUM: {
      // mains hum: harmonics h f0 with amplitudes falling as h^-q, a slight drift, a little hiss
      const double f0 = (vad_below(r, 2) == 0 ? 50.0 : 60.0) * vad_range(r, 0.995, 1.005);
      const double q = vad_range(r, 0.3, 1.5);
      const int H = 4 + vad_below(r, 20);
      std::vector<double> a(H), ph(H);
      for (int h = 0; h < H; h++) {
        a[h] = vad_range(r, 0.2, 1.0) / std::pow(h + 1.0, q);
        ph[h] = vad_range(r, 0.0, 2.0 * kPi);
      }
      for (size_t i = 0; i < n; i++) {
        double s = 0.01 * vad_gauss(r);
        for (int h = 0; h < H && (h + 1) * f0 < 0.45 * fs; h++)
          s += a[h] * std::sin(2.0 * kPi * (h + 1) * f0 * static_cast<double>(i) / fs + ph[h]);
        v[i] = static_cast<float>(s);
      }
      break;
    }
    case VAD_CLICKS: {
      // Poisson clicks: decaying noise bursts, tau 0.2 .. 3 ms, over a faint hiss
      const double rate = vad_range(r, 1.0, 15.0) / fs;
      for (size_t i = 0; i < n; i++) {
        v[i] = static_cast<float>(0.003 * vad_gauss(r));
        if (vad_uniform(r) < rate) {
          const double amp = std::pow(10.0, vad_range(r, -1.0, 0.0)), tau = vad_range(r, 0.0002, 0.003) * fs;
          for (size_t j = 0; j < static_cast<size_t>(5 * tau) && i + j < n; j++)
            v[i + j] += static_cast<float>(amp * std::exp(-static_cast<double>(j) / tau) * vad_gauss(r));
        }
      }
      break;
    }
    default:
      for (size_t i = 0; i < n; i++) v[i] = static_cast<float>(vad_gauss(r));
      break;
  }
  unit_rms(v);
  return v;
}

// Clean speech energy of each frame's detector block (frames t - 1 and t).
static std::vector<double> block_energies(const std::vector<float> &s, int F) {
  const size_t frames = s.size() / F;
  std::vector<double> E(frames, 0.0);
  for (size_t t = 0; t < frames; t++)
    for (size_t i = t == 0 ? 0 : (t - 1) * F; i < (t + 1) * F; i++) E[t] += static_cast<double>(s[i]) * s[i];
  return E;
}

// RMS of s over the current frames of the blocks within kLevelRangeDb of the loudest: the
// level a scene's talker is set to.
static double active_rms(const std::vector<float> &s, int F) {
  const std::vector<double> E = block_energies(s, F);
  const double thr = *std::max_element(E.begin(), E.end()) * std::pow(10.0, -kLevelRangeDb / 10.0);
  double e = 0.0;
  size_t cnt = 0;
  for (size_t t = 0; t < E.size(); t++) {
    if (!(E[t] > thr)) continue;
    for (size_t i = t * F; i < (t + 1) * F; i++) e += static_cast<double>(s[i]) * s[i];
    cnt += F;
  }
  return cnt == 0 ? 0.0 : std::sqrt(e / cnt);
}

double vad_active_level(const double *E, size_t n) {
  // ITU-T P.56 method B on block energies: lower the threshold c from the loudest block until
  // the mean A(c) of the blocks above it is 15.9 dB over c; A there is the active level. When
  // the ratio never gets there (a steady sound), every block with energy counts.
  std::vector<double> e;
  for (size_t t = 0; t < n; t++)
    if (E[t] > 0.0) e.push_back(E[t]);
  if (e.empty()) return 0.0;
  std::sort(e.begin(), e.end(), [](double a, double b) { return a > b; });
  const double M = std::pow(10.0, 15.9 / 10.0);
  double sum = 0.0;
  for (size_t k = 0; k < e.size(); k++) {
    sum += e[k];
    if (sum / (k + 1) >= M * e[k]) return sum / (k + 1);
  }
  return sum / e.size();
}

// Labels and levels of the frames, utterance by utterance (see vad_label_rule).
static void label_frames(const std::vector<float> &s, int F, const std::vector<size_t> &starts,
                         const vad_label_rule &rule, vad_scene &sc) {
  const std::vector<double> E = block_energies(s, F);
  const size_t frames = E.size();
  sc.label.assign(frames, 0);
  sc.rel.assign(frames, -300.0f);
  const double below = std::pow(10.0, -rule.belowDb / 10.0);
  for (size_t u = 0; u <= starts.size(); u++) {
    // utterance u: from its start frame to the next one's (the whole track when none are given)
    const size_t a = u == 0 ? 0 : std::min(frames, starts[u - 1] / F);
    const size_t b = u < starts.size() ? std::min(frames, starts[u] / F) : frames;
    if (a >= b) continue;
    const double A = vad_active_level(&E[a], b - a);
    if (!(A > 0.0)) continue;
    int hang = 0;
    for (size_t t = a; t < b; t++) {
      if (E[t] > 0.0) sc.rel[t] = static_cast<float>(10.0 * std::log10(E[t] / A));
      if (E[t] > A * below) hang = rule.hangover + 1;
      if (hang > 0) {
        sc.label[t] = 1;
        hang--;
      }
    }
  }
}

vad_scene vad_scene_mix(const std::vector<float> &speech, const std::vector<float> &noise, int F,
                        const std::vector<size_t> &starts, const vad_label_rule &rule) {
  vad_scene sc;
  const size_t n = speech.size() / F * F;
  sc.x.resize(n);
  // 16-bit PCM as the gain controller receives it, then its 1/32767 scaling and clipping
  const double s = static_cast<double>(static_cast<float>(1.0 / 32767.0));
  for (size_t i = 0; i < n; i++) {
    const double q = std::nearbyint(std::min(32767.0, std::max(-32768.0, (speech[i] + noise[i]) * 32767.0)));
    sc.x[i] = static_cast<float>(std::min(1.0, std::max(-1.0, q * s)));
  }
  std::vector<float> head(speech.begin(), speech.begin() + n);
  label_frames(head, F, starts, rule, sc);
  sc.blockSnr.resize(sc.label.size());
  for (size_t t = 0; t < sc.label.size(); t++) {
    double Es = 0.0, En = 0.0;
    for (size_t i = t == 0 ? 0 : (t - 1) * F; i < (t + 1) * F; i++) {
      Es += static_cast<double>(speech[i]) * speech[i];
      En += static_cast<double>(noise[i]) * noise[i];
    }
    sc.blockSnr[t] = static_cast<float>(10.0 * std::log10((Es + 1e-20) / (En + 1e-20)));
  }
  return sc;
}

// Per noise kind: dBFS ceiling when heard alone (0: never alone) and the SNR range under speech.
struct kind_levels {
  double aloneMax, snrLo, snrHi;
};
static const kind_levels kLevels[VAD_NOISE_KINDS] = {
    {-10.0, -5.0, 30.0},  // white
    {-10.0, -5.0, 30.0},  // pink
    {-10.0, -5.0, 30.0},  // brown
    // a loud crowd is talk the detector should not be taught to ignore; a distant one sits
    // under the near talker
    {-30.0, 0.0, 30.0},   // babble
    {-10.0, -5.0, 30.0},  // hum
    {-10.0, -5.0, 30.0},  // clicks
    {-15.0, -5.0, 30.0},  // music
    {0.0, 10.0, 30.0},    // tv: a talker alone in the room is still a talker
    {-20.0, -5.0, 30.0},  // keyboard
    {-15.0, -5.0, 30.0},  // street
    {-10.0, -5.0, 30.0},  // wind
};

vad_scene vad_scene_make(const std::vector<std::vector<float>> &speech, int fs, int F, const vad_label_rule &rule,
                         vad_rng &r, const vad_augment &aug) {
  const size_t n = static_cast<size_t>(vad_range(r, 3.0, 7.0) * fs) / F * F;
  const bool withSpeech = vad_uniform(r) < 0.7;
  int kind = vad_below(r, VAD_NOISE_KINDS);
  if (!withSpeech && kLevels[kind].aloneMax == 0.0) kind = VAD_BABBLE;
  std::vector<float> s(n, 0.0f);
  std::vector<size_t> starts;  // sample where each clip after the first begins (see label_frames)
  if (withSpeech) {
    // clips with pauses of 0.15 .. 1 s, each 0 .. 6 dB below the loudest, or in one scene in
    // three 0 .. 15 dB: the talker turns away, comes closer, speaks up
    const double spread = vad_uniform(r) < 0.33 ? 15.0 : 6.0;
    size_t t = static_cast<size_t>(vad_range(r, 0.1, 1.2) * fs);
    for (int placed = 0; t < n; placed++) {
      const std::vector<float> &c = speech[vad_below(r, static_cast<int>(speech.size()))];
      if (placed > 0 && t + c.size() > n) break;
      if (placed > 0) starts.push_back(t);
      const float g = static_cast<float>(std::pow(10.0, -vad_range(r, 0.0, spread) / 20.0));
      if (aug.eqDb > 0.0) {
        std::vector<float> e(c);
        const double e0 = aug.eqDb;
        vad_eq(e, VAD_EQ_LOW_SHELF, vad_range(r, 150.0, 600.0), vad_range(r, -e0, e0), 0.0, fs);
        vad_eq(e, VAD_EQ_HIGH_SHELF, vad_range(r, 1500.0, 4500.0), vad_range(r, -e0, e0), 0.0, fs);
        vad_eq(e, VAD_EQ_PEAK, 300.0 * std::pow(4000.0 / 300.0, vad_uniform(r)), vad_range(r, -e0, e0),
               vad_range(r, 0.7, 2.0), fs);
        for (size_t i = 0; i < e.size() && t + i < n; i++) s[t + i] = g * e[i];
      } else {
        for (size_t i = 0; i < c.size() && t + i < n; i++) s[t + i] = g * c[i];
      }
      t += c.size() + static_cast<size_t>(vad_range(r, 0.15, 1.0) * fs);
    }
  }
  std::vector<float> v = vad_noise_make(kind, n, fs, speech, r);
  if (vad_uniform(r) < 0.3) {
    // the noise's level ramps by -10 .. 10 dB over the scene
    const double ramp = vad_range(r, -10.0, 10.0);
    for (size_t i = 0; i < n; i++) v[i] *= static_cast<float>(std::pow(10.0, ramp * i / n / 20.0));
    unit_rms(v);
  }
  const kind_levels &kl = kLevels[kind];
  double level, snr = 0.0, gn;
  if (withSpeech) {
    level = vad_range(r, -50.0, -10.0);
    // one scene in twenty has no noise at all: the pauses are digital silence
    snr = vad_uniform(r) < 0.05 ? 300.0 : vad_range(r, kl.snrLo, kl.snrHi);
    const double rms = active_rms(s, F);
    const float gs = static_cast<float>(std::pow(10.0, level / 20.0) / rms);
    for (float &x : s) x *= gs;
    gn = std::pow(10.0, (level - snr) / 20.0);
  } else {
    // one in twenty is digital silence
    level = vad_uniform(r) < 0.05 ? -300.0 : vad_range(r, -65.0, kl.aloneMax);
    gn = std::pow(10.0, level / 20.0);
  }
  for (float &x : v) x = static_cast<float>(x * gn);
  vad_scene sc = vad_scene_mix(s, v, F, starts, rule);
  sc.kind = kind;
  sc.speech = withSpeech;
  sc.level = level;
  sc.snr = snr;
  return sc;
}
