// The labelled scene corpus: seeded echo paths, loudspeaker, talkers, noise, truth and files.
#include "scene_corpus.h"

#include <sndfile.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "run_wav.h"
#include "scene.h"

namespace {

// Builds labelled recordings whose echo and near speech are known: a seed and an index give the
// parameters, these give the samples, and the scene becomes a 16-bit capture, a float truth file
// and a text sidecar. The samples pass from the far-end sources through the stereo mix, the 16-bit
// grid, the loudspeaker and the room paths to the microphones, where near speech and noise join.
// One scene_rng runs through this chain, so inserting or moving a draw changes what follows. The
// reader depends on the writer's key names and channel order.
const int kFs = 16000;
const double kChangeFadeS = 0.02;  // the old and the new echo paths cross-fade over 20 ms

// Timeline of a kind: segments in seconds and, for a path change, when it happens.
struct timeline {
  double seconds;
  std::vector<scene_segment> seg;
  double changeS;
};

// Gives the segments end to end from 0 up to seconds, so each moment carries one label. Path
// change and mix change share a timeline with 6 s of far end on either side of the switch;
// scene_corpus_make decides by the kind whether the rooms or the references switch there.
timeline kind_timeline(int kind) {
  switch (kind) {
    case SCENE_FAR_ONLY: return {8, {{0, 8, SCENE_FAR}}, -1};
    case SCENE_NEAR_ONLY: return {8, {{0, 8, SCENE_NEAR}}, -1};
    case SCENE_PATH_CHANGE:
    case SCENE_MIX_CHANGE: return {12, {{0, 12, SCENE_FAR}}, 6};
    case SCENE_COLD_START: return {6, {{0, 1, SCENE_SILENCE}, {1, 6, SCENE_FAR}}, -1};
    default:  // double talk between turns alone, and the far end alone again after it
      return {16,
              {{0, 4, SCENE_FAR}, {4, 7, SCENE_NEAR}, {7, 11, SCENE_DOUBLE}, {11, 14, SCENE_FAR}, {14, 16, SCENE_NEAR}},
              -1};
  }
}

double db_to_amp(double db) { return std::pow(10.0, db / 20); }

// One room path of `delayMs` direct delay: a direct tap, four early reflections within 15 ms of
// it, and a diffuse tail of seeded taps under the envelope exp(-6.9 t / tail) (-60 dB at
// t = tail, the reverberation time). Scaled to the energy sum h^2 = 10^(echoDb / 10).
std::vector<float> room_path(scene_rng &rnd, double delayMs, double tailMs, double echoDb) {
  const int D = static_cast<int>(std::lround(delayMs * kFs / 1000));
  // At least one tap from the delay on, so h[D] exists and the division by T below holds. A delay
  // of 40 ms and a tail of 100 ms give D = 640, T = 1600 and 2240 taps.
  const int T = std::max(1, static_cast<int>(std::lround(tailMs * kFs / 1000)));
  std::vector<double> h(static_cast<size_t>(D + T), 0.0);
  h[D] = rnd.next() < 0 ? -1 : 1;
  for (int k = 0; k < 4; k++) {
    const int at = D + 16 + static_cast<int>(rnd.unit() * 0.014 * kFs);
    if (at < D + T) h[at] += (0.2 + 0.4 * rnd.unit()) * (rnd.next() < 0 ? -1 : 1);
  }
  for (int n = D + 1; n < D + T; n++) h[n] += 0.3 * rnd.next() * std::exp(-6.9 * (n - D) / T);
  double e = 0;
  for (double v : h) e += v * v;
  // Reflections start at D + 16 and the diffuse taps at D + 1, so the direct tap stays at +1 or -1
  // and e is at least 1: the division cannot meet zero.
  const double g = db_to_amp(echoDb) / std::sqrt(e);
  std::vector<float> out(h.size());
  for (size_t n = 0; n < h.size(); n++) out[n] = static_cast<float>(g * h[n]);
  return out;
}

// The loudspeaker: soft clipping y = c tanh(x / c) (c = 10^(clipDbfs / 20)), then the small
// driver's bass roll-off, a one-pole high-pass at fc: y[n] = a (y[n-1] + x[n] - x[n-1]),
// a = 1 / (1 + 2 pi fc / fs).
std::vector<float> loudspeaker(const std::vector<float> &x, double clipDbfs, double fc) {
  std::vector<float> y(x.size());
  const double c = db_to_amp(clipDbfs), a = 1 / (1 + 2 * M_PI * fc / kFs);
  double xp = 0, yp = 0;
  for (size_t n = 0; n < x.size(); n++) {
    // A clipDbfs of 0 means a linear loudspeaker, not clipping at full scale. At -20, c is 0.1: an
    // input of 0.01 passes almost unchanged, 0.1 becomes 0.076 and no peak exceeds 0.1.
    const double v = clipDbfs != 0 ? c * std::tanh(x[n] / c) : x[n];
    yp = a * (yp + v - xp);
    xp = v;
    y[n] = static_cast<float>(yp);
  }
  return y;
}

// Noise of one microphone at rms 10^(dbfs / 20): babble of six synthetic talkers, or white
// noise through a one-pole low-pass (pole 0.9) mixed with a third of white, a tilted spectrum
// like a room's hum and fan.
std::vector<float> noise(scene_rng &rnd, size_t n, bool babble, double dbfs) {
  std::vector<float> v(n, 0.0f);
  const double seconds = static_cast<double>(n) / kFs;
  if (babble) {
    // The -30 only sets the talkers level with each other; the scaling below fixes the level of
    // their sum.
    for (int k = 0; k < 6; k++) scene_talker(rnd, kFs, 90 + 160 * rnd.unit(), 0, seconds, -30, v, true);
  } else {
    double lp = 0;
    for (float &x : v) {
      const double w = rnd.next();
      lp = 0.9 * lp + w;
      x = static_cast<float>(lp + 0.33 * w);
    }
  }
  double p = 0;
  for (float x : v) p += static_cast<double>(x) * x;
  const double g = p > 0 ? db_to_amp(dbfs) / std::sqrt(p / n) : 0;
  for (float &x : v) x = static_cast<float>(g * x);
  return v;
}

// The 16-bit grid of the capture file: full scale 1.0 = 32768.
float on_grid(double x) {
  // 0.5 becomes 16384 / 32768 and stays 0.5, while 1.0 is held to 32767 / 32768. A grid value is
  // exact in a float, so write_wav's own rounding to 16 bits gives the same integer back.
  return static_cast<float>(std::max(-32768.0, std::min(32767.0, std::round(x * 32768))) / 32768);
}

uint32_t mix(uint32_t a, uint32_t b) {  // a seed from two numbers (murmur3 finaliser)
  uint32_t h = a * 0x9e3779b1u ^ (b + 0x7f4a7c15u);
  h ^= h >> 16;
  h *= 0x85ebca6bu;
  h ^= h >> 13;
  h *= 0xc2b2ae35u;
  h ^= h >> 16;
  // xorshift32 never leaves the state 0, so 0 is no usable seed.
  return h != 0 ? h : 1u;
}

// The references' mix. Panned: one programme into every loudspeaker r as a studio pan would
// put it, y_r = g_r (h_r * x): a constant-power pan g_r = cos/sin of an angle drawn per
// loudspeaker pair, a spaced-microphone delay of 0-1 ms and a one-pole tone filter
// y[n] = (1 - b) x[n] + b y[n-1], b in [0, 0.6), of its own, so the references are linear
// transforms of one signal, fully coherent (the filters cannot be identified uniquely). Talkers:
// each loudspeaker keeps its own talker before the change and then hears the others at -6 dB.
// From sample `change` on (a 20 ms cross-fade), a panned mix is drawn anew.
void stereo_mix(scene_rng &rnd, bool panned, size_t change, const std::vector<float> &x,
                std::vector<std::vector<float>> *ref) {
  const size_t R = ref->size(), n = (*ref)[0].size(), fade = static_cast<size_t>(kChangeFadeS * kFs);
  auto weight = [&](size_t i) {  // 0 before the change, 1 after it
    return i < change ? 0.0 : i >= change + fade ? 1.0 : static_cast<double>(i - change) / fade;
  };
  if (!panned) {
    // The copy is needed because *ref is overwritten one loudspeaker at a time: without it, the
    // second would pick up the first one's already mixed signal.
    const std::vector<std::vector<float>> own = *ref;
    for (size_t r = 0; r < R; r++)
      for (size_t i = change; i < n; i++) {
        double others = 0;
        for (size_t q = 0; q < R; q++)
          if (q != r) others += own[q][i];
        (*ref)[r][i] = static_cast<float>(own[r][i] + weight(i) * 0.5 * others);
      }
    return;
  }
  auto draw = [&](std::vector<float> *out) {
    for (size_t r = 0; r < R; r++) {
      const double angle = 0.15 + 1.27 * rnd.unit();  // of [0, pi/2]: no loudspeaker quite silent
      const double g = (r % 2 == 0 ? std::cos(angle) : std::sin(angle)) * std::sqrt(2.0 / R);
      const size_t d = static_cast<size_t>(rnd.unit() * 0.001 * kFs);
      const double b = 0.6 * rnd.unit();
      double y = 0;
      for (size_t i = 0; i < n; i++) {
        // The weights 1 - b and b add up to 1, so the filter passes the lowest frequencies at gain
        // 1 and only dulls the high ones.
        y = (1 - b) * (i >= d ? x[i - d] : 0.0) + b * y;
        out[r][i] = static_cast<float>(g * y);
      }
    }
  };
  std::vector<std::vector<float>> a(R, std::vector<float>(n)), b;
  draw(a.data());
  if (change < n) {
    b.assign(R, std::vector<float>(n));
    draw(b.data());
  }
  for (size_t r = 0; r < R; r++)
    for (size_t i = 0; i < n; i++) {
      // The second mix b is empty when there is no change; w is then 0 throughout and the test w >
      // 0 keeps b from being read.
      const double w = weight(i);
      (*ref)[r][i] = static_cast<float>((1 - w) * a[r][i] + (w > 0 ? w * b[r][i] : 0));
    }
}

// Each name sits at the position of its enum value. Names go into sidecars, where
// scene_corpus_read compares them exactly, so renaming one makes existing sidecars read
// differently or fail.
const char *const kKinds[SCENE_ALL_KINDS] = {"far-only",    "near-only",  "double-talk",
                                             "path-change", "cold-start", "mix-change"};
const char *const kStereos[SCENE_STEREOS] = {"talkers", "panned-speech", "panned-music"};
const char *const kLabels[SCENE_LABELS] = {"silence", "far", "near", "double"};

}  // namespace

const char *scene_kind_name(int kind) { return kind >= 0 && kind < SCENE_ALL_KINDS ? kKinds[kind] : "?"; }
const char *scene_stereo_name(int stereo) { return stereo >= 0 && stereo < SCENE_STEREOS ? kStereos[stereo] : "?"; }

int scene_stereo_parse(const std::string &name) {
  for (int k = 0; k < SCENE_STEREOS; k++)
    if (name == kStereos[k]) return k;
  return -1;
}
const char *scene_label_name(int label) { return label >= 0 && label < SCENE_LABELS ? kLabels[label] : "?"; }

int scene_kind_parse(const std::string &name) {
  for (int k = 0; k < SCENE_ALL_KINDS; k++)
    if (name == kKinds[k]) return k;
  return -1;
}

std::string scene_corpus_name(uint32_t seed, int index, int kind) {
  char b[64];
  snprintf(b, sizeof b, "s%u-%03d-%s", static_cast<unsigned>(seed), index, scene_kind_name(kind));
  return b;
}

// A negative kind cycles through SCENE_KINDS kinds by index, which must then not be negative. The
// kind uses no draw, so a seed and index keep their levels, delay and noise whatever kind is asked
// for. mics, refs and stereo keep the defaults of scene_params.
scene_params scene_corpus_params(uint32_t seed, int index, int kind) {
  scene_rng rnd{mix(seed, static_cast<uint32_t>(index))};
  for (int i = 0; i < 4; i++) rnd.next();
  scene_params p;
  // The state after the four steps becomes the scene's own seed, so scene_corpus_make needs
  // neither the corpus seed nor the index.
  p.seed = rnd.s;
  p.kind = kind >= 0 ? kind : index % SCENE_KINDS;
  p.farDbfs = -45 + 30 * rnd.unit();
  p.nearDbfs = -45 + 30 * rnd.unit();
  p.echoDb = -12 + 12 * rnd.unit();
  p.delayMs = 120 * rnd.unit();
  p.tailMs = 50 + 250 * rnd.unit();
  // About half of the scenes clip, 4 to 10 dB above the far-end level: -20 dBFS and a second draw
  // of 0.5 give -13. The ceiling of -1 keeps the value away from 0, which would switch clipping
  // off. The second draw happens only when clipping, so babble and snrDb then come one draw later.
  p.clipDbfs = rnd.unit() < 0.5 ? std::min(-1.0, p.farDbfs + 4 + 6 * rnd.unit()) : 0;
  p.babble = rnd.unit() < 0.5;
  static const double kSnr[4] = {20, 30, 40, 50};
  p.snrDb = kSnr[static_cast<int>(rnd.unit() * 4) % 4];
  return p;
}

// The result depends on p alone. The references are finished before the microphone loop, and each
// microphone draws its paths and then its noise, so raising mics leaves the samples of the
// references and of the earlier microphones unchanged; raising refs shifts the later draws.
labelled_scene scene_corpus_make(const scene_params &p) {
  labelled_scene s;
  s.p = p;
  s.name = scene_corpus_name(p.seed, 0, p.kind);
  const timeline tl = kind_timeline(p.kind);
  s.segments = tl.seg;
  s.changeS = tl.changeS;
  const size_t n = static_cast<size_t>(tl.seconds * kFs);
  const int M = std::max(1, p.mics), R = std::max(1, p.refs);
  scene_rng rnd{p.seed != 0 ? p.seed : 1u};
  // far talkers (one per reference, each its own voice) and the near talker
  std::vector<float> nearTalk(n, 0.0f);
  s.ref.assign(R, std::vector<float>(n, 0.0f));
  std::vector<double> farF0(R);
  for (int r = 0; r < R; r++) farF0[r] = 170 + 70 * rnd.unit();
  const double nearF0 = 95 + 50 * rnd.unit();
  const bool panned = R > 1 && p.stereo != SCENE_STEREO_TALKERS;
  std::vector<float> programme(panned ? n : 0, 0.0f);
  for (const scene_segment &g : s.segments) {
    if (g.label == SCENE_FAR || g.label == SCENE_DOUBLE) {
      if (!panned)
        for (int r = 0; r < R; r++) scene_talker(rnd, kFs, farF0[r], g.from, g.to, p.farDbfs, s.ref[r], true);
      else if (p.stereo == SCENE_STEREO_PANNED_MUSIC)
        scene_music(rnd, kFs, g.from, g.to, p.farDbfs, programme);
      else
        scene_talker(rnd, kFs, farF0[0], g.from, g.to, p.farDbfs, programme, true);
    }
    // The voice stops 0.1 s before the segment does: a turn from 4 to 7 s is filled up to 6.9.
    // That leaves room for the small lag of the later microphones before the label changes.
    if (g.label == SCENE_NEAR || g.label == SCENE_DOUBLE)
      scene_talker(rnd, kFs, nearF0, g.from, std::max(g.from, g.to - 0.1), p.nearDbfs, nearTalk, true);
  }
  if (R > 1 && (panned || p.kind == SCENE_MIX_CHANGE))
    stereo_mix(rnd, panned, p.kind == SCENE_MIX_CHANGE ? static_cast<size_t>(s.changeS * kFs) : n, programme, &s.ref);
  // Rounding comes before the loudspeaker so that the echo is computed from exactly the reference
  // samples the capture file will hold.
  for (auto &x : s.ref)
    for (float &v : x) v = on_grid(v);
  const double speakerHz = 150 + 250 * rnd.unit();
  std::vector<std::vector<float>> spk(R);
  for (int r = 0; r < R; r++) spk[r] = loudspeaker(s.ref[r], p.clipDbfs, speakerHz);
  // paths before and after the change; microphone m sits a little further on
  const size_t change = s.changeS >= 0 && p.kind != SCENE_MIX_CHANGE ? static_cast<size_t>(s.changeS * kFs) : n;
  const size_t fade = static_cast<size_t>(kChangeFadeS * kFs);
  const double delay2 = 120 * rnd.unit(), tail2 = 50 + 250 * rnd.unit();
  s.echo.assign(M, std::vector<float>(n, 0.0f));
  s.near.assign(M, std::vector<float>(n, 0.0f));
  s.mic.assign(M, std::vector<float>(n, 0.0f));
  for (int m = 0; m < M; m++) {
    for (int r = 0; r < R; r++) {
      // Each pair of loudspeaker and microphone gets its own random room, not a shifted copy of
      // one. The extra 0.1 ms per microphone is 1.6 samples, rounded together with the delay.
      const std::vector<float> e1 = scene_convolve(spk[r], room_path(rnd, p.delayMs + 0.1 * m, p.tailMs, p.echoDb));
      std::vector<float> e2;
      if (change < n) e2 = scene_convolve(spk[r], room_path(rnd, delay2 + 0.1 * m, tail2, p.echoDb));
      for (size_t i = 0; i < n; i++) {
        double w = i < change ? 0 : i >= change + fade ? 1 : static_cast<double>(i - change) / fade;
        // Both echoes are computed over the whole scene and only their weights move, so the old
        // room's tail fades out instead of being cut. Without a change e2 is empty and w stays 0.
        s.echo[m][i] += static_cast<float>((1 - w) * e1[i] + (w > 0 ? w * e2[i] : 0));
      }
    }
    const size_t lag = static_cast<size_t>(3 * m);
    for (size_t i = lag; i < n; i++) s.near[m][i] = nearTalk[i - lag];
    const std::vector<float> v = noise(rnd, n, p.babble, p.nearDbfs - p.snrDb);
    // echo and near stay unrounded as the truth. The noise is not stored; it is what remains of
    // mic after subtracting both, up to rounding and clipping.
    for (size_t i = 0; i < n; i++) s.mic[m][i] = on_grid(static_cast<double>(s.echo[m][i]) + s.near[m][i] + v[i]);
  }
  return s;
}

namespace {

// Writes channels (equal lengths) as one interleaved WAV file: 16-bit PCM (full scale 32768)
// or 32-bit float.
bool write_wav(const std::string &path, const std::vector<const std::vector<float> *> &ch, bool pcm16,
               std::string *err) {
  std::string tmp;
  int fd;
  if (!run_temp_create(path, &tmp, &fd, err)) return false;
  SF_INFO info{};
  info.samplerate = kFs;
  info.channels = static_cast<int>(ch.size());
  info.format = SF_FORMAT_WAV | (pcm16 ? SF_FORMAT_PCM_16 : SF_FORMAT_FLOAT);
  SNDFILE *sf = sf_open_fd(fd, SFM_WRITE, &info, SF_TRUE);
  if (sf == nullptr) {
    *err = "cannot write " + path + ": " + sf_strerror(nullptr);
    unlink(tmp.c_str());
    return false;
  }
  const size_t n = ch.empty() ? 0 : ch[0]->size(), C = ch.size();
  bool ok = true;
  if (pcm16) {
    std::vector<short> f(n * C);
    for (size_t i = 0; i < n; i++)
      for (size_t c = 0; c < C; c++)
        f[i * C + c] = static_cast<short>(std::max(-32768.0f, std::min(32767.0f, std::round((*ch[c])[i] * 32768))));
    ok = sf_writef_short(sf, f.data(), static_cast<sf_count_t>(n)) == static_cast<sf_count_t>(n);
  } else {
    std::vector<float> f(n * C);
    for (size_t i = 0; i < n; i++)
      for (size_t c = 0; c < C; c++) f[i * C + c] = (*ch[c])[i];
    ok = sf_writef_float(sf, f.data(), static_cast<sf_count_t>(n)) == static_cast<sf_count_t>(n);
  }
  // sf_close stands first so that it runs even after a failed write; the other order would leave
  // the file open. It can report an error of its own, so the rename waits for it.
  if (sf_close(sf) != 0 || !ok) {
    *err = "cannot write " + path;
    unlink(tmp.c_str());
    return false;
  }
  return run_temp_commit(tmp, path, err);
}

// A bare name gives the current folder. For a file in the root folder the result is empty, and
// joining it with a slash and a name still forms the right path.
std::string dir_of(const std::string &path) {
  const size_t k = path.rfind('/');
  return k == std::string::npos ? "." : path.substr(0, k);
}

}  // namespace

bool scene_read_channels(const std::string &path, std::vector<std::vector<float>> *ch, int *fs, std::string *err) {
  SF_INFO info{};
  SNDFILE *sf = sf_open(path.c_str(), SFM_READ, &info);
  if (sf == nullptr) {
    *err = "cannot read " + path + ": " + sf_strerror(nullptr);
    return false;
  }
  const size_t C = static_cast<size_t>(info.channels), n = static_cast<size_t>(info.frames);
  std::vector<float> f(n * C);
  const sf_count_t got = sf_readf_float(sf, f.data(), info.frames);
  sf_close(sf);
  // Sized by the frames actually read, so a short read gives shorter channels, not a padded end.
  // Frame 3, channel 1 of a stereo file is f[7].
  ch->assign(C, std::vector<float>(static_cast<size_t>(got)));
  for (size_t i = 0; i < static_cast<size_t>(got); i++)
    for (size_t c = 0; c < C; c++) (*ch)[c][i] = f[i * C + c];
  *fs = info.samplerate;
  return true;
}

bool scene_corpus_write(const labelled_scene &s, const std::string &dir, std::string *err) {
  // The order is the only record of which channel is which: microphones then references in the
  // capture, echoes then near signals in the truth. Two microphones and one reference make 3 and 4
  // channels, which scene_corpus_read splits by the sidecar's counts.
  std::vector<const std::vector<float> *> cap, truth;
  for (const auto &x : s.mic) cap.push_back(&x);
  for (const auto &x : s.ref) cap.push_back(&x);
  for (const auto &x : s.echo) truth.push_back(&x);
  for (const auto &x : s.near) truth.push_back(&x);
  const std::string base = dir + "/" + s.name;
  // The truth is written as float because an echo or near signal on the 16-bit grid would no
  // longer be the exact part that went into the microphone sum.
  if (!write_wav(base + ".wav", cap, true, err) || !write_wav(base + ".truth.wav", truth, false, err)) return false;
  std::string t;
  char b[256];
  const scene_params &p = s.p;
  t += "aecagc-scene 1\n";
  t += "name " + s.name + "\nkind " + scene_kind_name(p.kind) + "\n";
  snprintf(b, sizeof b, "seed %u\nfs %d\nsamples %zu\nmics %zu\nrefs %zu\n", static_cast<unsigned>(p.seed), s.fs,
           s.mic.empty() ? static_cast<size_t>(0) : s.mic[0].size(), s.mic.size(), s.ref.size());
  t += b;
  t += "capture " + s.name + ".wav\ntruth " + s.name + ".truth.wav\n";
  snprintf(b, sizeof b,
           "far_dbfs %.2f\nnear_dbfs %.2f\necho_db %.2f\ndelay_ms %.2f\ntail_ms %.2f\nclip %.2f\nnoise %s\n"
           "snr_db %.1f\nstereo %s\nchange_s %.3f\n",
           p.farDbfs, p.nearDbfs, p.echoDb, p.delayMs, p.tailMs, p.clipDbfs, p.babble ? "babble" : "stationary",
           p.snrDb, scene_stereo_name(p.stereo), s.changeS);
  t += b;
  for (const scene_segment &g : s.segments) {
    snprintf(b, sizeof b, "segment %.3f %.3f %s\n", g.from, g.to, scene_label_name(g.label));
    t += b;
  }
  std::string tmp;
  int fd;
  // The sidecar goes last: when it is renamed into place, both WAV files it names are already
  // committed.
  if (!run_temp_create(base + ".scene", &tmp, &fd, err)) return false;
  const bool ok = write(fd, t.data(), t.size()) == static_cast<ssize_t>(t.size());
  if (close(fd) != 0 || !ok) {
    *err = "cannot write " + base + ".scene";
    unlink(tmp.c_str());
    return false;
  }
  return run_temp_commit(tmp, base + ".scene", err);
}

// Accepts the path of the sidecar or of the capture, parses the text and then loads both WAV files
// from the sidecar's folder. Unknown keys are passed over, as are fs and samples, since rate and
// length come from the audio. After a failure *s may hold part of the parsed values.
bool scene_corpus_read(const std::string &path, labelled_scene *s, std::string *err) {
  std::string side = path;
  if (side.size() > 4 && side.compare(side.size() - 4, 4, ".wav") == 0) side = side.substr(0, side.size() - 4) + ".scene";
  FILE *f = fopen(side.c_str(), "r");
  if (f == nullptr) {
    *err = "cannot read " + side;
    return false;
  }
  *s = labelled_scene{};
  std::string capture, truth, version;
  size_t mics = 0, refs = 0;
  char line[512];
  while (fgets(line, sizeof line, f) != nullptr) {
    char *hash = strchr(line, '#');
    if (hash != nullptr) *hash = '\0';
    char key[64], a[256], c[64];
    double x = 0, y = 0;
    if (sscanf(line, "%63s", key) != 1) continue;
    const std::string k = key;
    // A segment has two numbers and a label, so it is matched before the keys with one value. An
    // empty segment, with y equal to x, is accepted.
    if (k == "segment" && sscanf(line, "%*s %lf %lf %63s", &x, &y, c) == 3) {
      int label = -1;
      for (int i = 0; i < SCENE_LABELS; i++)
        if (std::string(c) == kLabels[i]) label = i;
      if (label < 0 || y < x) {
        fclose(f);
        *err = side + ": bad segment line";
        return false;
      }
      s->segments.push_back({x, y, label});
    } else if (sscanf(line, "%*s %255s", a) == 1) {
      const std::string v = a;
      const double d = atof(a);
      if (k == "aecagc-scene") version = v;
      else if (k == "name") s->name = v;
      else if (k == "kind") s->p.kind = scene_kind_parse(v);
      else if (k == "seed") s->p.seed = static_cast<uint32_t>(strtoul(a, nullptr, 10));
      else if (k == "mics") mics = static_cast<size_t>(d);
      else if (k == "refs") refs = static_cast<size_t>(d);
      else if (k == "capture") capture = v;
      else if (k == "truth") truth = v;
      else if (k == "far_dbfs") s->p.farDbfs = d;
      else if (k == "near_dbfs") s->p.nearDbfs = d;
      else if (k == "echo_db") s->p.echoDb = d;
      else if (k == "delay_ms") s->p.delayMs = d;
      else if (k == "tail_ms") s->p.tailMs = d;
      else if (k == "clip") s->p.clipDbfs = d;
      else if (k == "noise") s->p.babble = v == "babble";
      else if (k == "snr_db") s->p.snrDb = d;
      else if (k == "change_s") s->changeS = d;
      else if (k == "stereo") s->p.stereo = std::max(0, scene_stereo_parse(v));
    }
  }
  fclose(f);
  if (version != "1" || mics < 1 || capture.empty() || truth.empty()) {
    *err = side + ": not a scene sidecar of version 1 with mics, capture and truth";
    return false;
  }
  s->p.mics = static_cast<int>(mics);
  s->p.refs = static_cast<int>(refs);
  const std::string dir = dir_of(side);
  std::vector<std::vector<float>> cap, tr;
  int fs1 = 0, fs2 = 0;
  if (!scene_read_channels(dir + "/" + capture, &cap, &fs1, err) ||
      !scene_read_channels(dir + "/" + truth, &tr, &fs2, err)) return false;
  // The channel counts are compared first: with mics at least 1, matching counts guarantee that
  // cap[0] and tr[0] exist when their lengths are read. refs may be 0.
  if (cap.size() != mics + refs || tr.size() != 2 * mics || fs1 != fs2 || cap[0].size() != tr[0].size()) {
    *err = side + ": capture and truth do not match the sidecar's channels, rate or length";
    return false;
  }
  s->fs = fs1;
  s->mic.assign(cap.begin(), cap.begin() + static_cast<long>(mics));
  s->ref.assign(cap.begin() + static_cast<long>(mics), cap.end());
  s->echo.assign(tr.begin(), tr.begin() + static_cast<long>(mics));
  s->near.assign(tr.begin() + static_cast<long>(mics), tr.end());
  return true;
}
