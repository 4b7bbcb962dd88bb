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
  static const char *const names[VAD_NOISE_KINDS] = {"white", "pink", "brown", "babble", "hum", "clicks"};
  return kind >= 0 && kind < VAD_NOISE_KINDS ? names[kind] : "?";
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
      if (speech.empty()) return vad_noise_make(VAD_WHITE, n, fs, speech, r);
      const int talkers = 6 + vad_below(r, 7);  // 6 .. 12 voices: a crowd, not a conversation
      for (int k = 0; k < talkers; k++) {
        const std::vector<float> t = talker(n, speech, r);
        for (size_t i = 0; i < n; i++) v[i] += t[i];
      }
      break;
    }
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

// Labels from the clean speech's energy in the detector's block (frames t - 1 and t).
static std::vector<uint8_t> label_frames(const std::vector<float> &s, int F) {
  const size_t frames = s.size() / F;
  std::vector<double> E(frames, 0.0);
  double Emax = 0.0;
  for (size_t t = 0; t < frames; t++) {
    const size_t a = t == 0 ? 0 : (t - 1) * F, b = (t + 1) * F;
    for (size_t i = a; i < b; i++) E[t] += static_cast<double>(s[i]) * s[i];
    Emax = std::max(Emax, E[t]);
  }
  const double thr = Emax * std::pow(10.0, -kLabelRangeDb / 10.0);
  std::vector<uint8_t> lab(frames);
  for (size_t t = 0; t < frames; t++) lab[t] = Emax > 0.0 && E[t] > thr ? 1 : 0;
  return lab;
}

// RMS of s over the current frames of the labelled frames.
static double active_rms(const std::vector<float> &s, const std::vector<uint8_t> &lab, int F) {
  double e = 0.0;
  size_t cnt = 0;
  for (size_t t = 0; t < lab.size(); t++) {
    if (!lab[t]) continue;
    for (size_t i = t * F; i < (t + 1) * F; i++) e += static_cast<double>(s[i]) * s[i];
    cnt += F;
  }
  return cnt == 0 ? 0.0 : std::sqrt(e / cnt);
}

vad_scene vad_scene_mix(const std::vector<float> &speech, const std::vector<float> &noise, int F) {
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
  sc.label = label_frames(head, F);
  return sc;
}

vad_scene vad_scene_make(const std::vector<std::vector<float>> &speech, int fs, int F, vad_rng &r) {
  const size_t n = static_cast<size_t>(vad_range(r, 3.0, 7.0) * fs) / F * F;
  const bool withSpeech = vad_uniform(r) < 0.7;
  const int kind = vad_below(r, VAD_NOISE_KINDS);
  std::vector<float> s(n, 0.0f);
  if (withSpeech) {
    // clips with pauses of 0.15 .. 1 s, each 0 .. 6 dB below the loudest
    size_t t = static_cast<size_t>(vad_range(r, 0.1, 1.2) * fs);
    for (int placed = 0; t < n; placed++) {
      const std::vector<float> &c = speech[vad_below(r, static_cast<int>(speech.size()))];
      if (placed > 0 && t + c.size() > n) break;
      const float g = static_cast<float>(std::pow(10.0, -vad_range(r, 0.0, 6.0) / 20.0));
      for (size_t i = 0; i < c.size() && t + i < n; i++) s[t + i] = g * c[i];
      t += c.size() + static_cast<size_t>(vad_range(r, 0.15, 1.0) * fs);
    }
  }
  std::vector<float> v = vad_noise_make(kind, n, fs, speech, r);
  double level, snr = 0.0, gn;
  if (withSpeech) {
    level = vad_range(r, -50.0, -10.0);
    // one scene in twenty has no noise at all: the pauses are digital silence
    snr = vad_uniform(r) < 0.05 ? 300.0 : vad_range(r, -5.0, 30.0);
    const double rms = active_rms(s, label_frames(s, F), F);
    const float gs = static_cast<float>(std::pow(10.0, level / 20.0) / rms);
    for (float &x : s) x *= gs;
    gn = std::pow(10.0, (level - snr) / 20.0);
  } else {
    // one in twenty is digital silence; babble alone stays a background (-65 .. -30 dBFS),
    // since a loud crowd is talk the detector should not be taught to ignore
    level = vad_uniform(r) < 0.05 ? -300.0 : vad_range(r, -65.0, kind == VAD_BABBLE ? -30.0 : -10.0);
    gn = std::pow(10.0, level / 20.0);
  }
  for (float &x : v) x = static_cast<float>(x * gn);
  vad_scene sc = vad_scene_mix(s, v, F);
  sc.kind = kind;
  sc.speech = withSpeech;
  sc.level = level;
  sc.snr = snr;
  return sc;
}
