// vad-train: trains the gain controller's voice activity detector on labelled scenes and writes
// its eight weight files, "DNN_w0.bin" .. "DNN_b2.bin", "Bias.bin" and "Vars.bin" (little-endian
// float32 arrays in the detector's layout), then reports false-alarm and miss rates at
// probability 0.5 on held-out scenes per noise kind, SNR band, level against the utterance's
// active level and place in the talk (onset, offset, inside; just after speech, pause), for the
// new weights, the old ones (--old) and an energy-threshold detector, and the new weights'
// balanced accuracy at thresholds 0.3 .. 0.7.
//   vad-train --train LIST --heldout LIST --out DIR [--old DIR] [--clip FILE --clip-list LIST]
//             [--seed N] [--heldout-seed N] [--scenes N] [--heldout-scenes N] [--epochs N] [--threads N]
//             [--lr R] [--lr-end R] [--batch N] [--decay D] [--ema A] [--eq DB] [--shift L]
//             [--pause-weight KIND=W]... [--masked-weight W] [--label-db DB] [--hangover N]
// LIST names mono 16-bit WAV speech clips, one path a line. Features come from the detector's own
// code with the gain controller's built-in defaults (frame size, rate, bands, context, bias,
// pre-emphasis, mel axis), so training sees exactly what the detector computes. --old reads the
// eight files of DIR before anything is written. --clip writes the clips of --clip-list (about
// 3 s) as 16-bit little-endian PCM at the detector's rate. Scenes and clips are made on up to
// --threads threads, each scene from its own seed, so the output does not depend on their count.
// --seed seeds the scenes, the network and the shuffles; --heldout-seed (default: --seed) the
// held-out scenes alone, so that settings can be compared on the same held-out scenes.
// Optimiser (vad_train_opts): first and last learning rate, batch, decoupled weight decay, moving
// average of the weights. --eq (default 0) sets the training talkers' equaliser (vad_augment).
// --shift (default 0) adds L to the speech output's bias, which moves the 0.5 decision to
// a logit of -L: the network learns its boundary on the training voices, and unseen voices
// come out less sure (the report lists the balanced accuracy at other thresholds).
// --pause-weight multiplies the loss of one noise kind's non-speech frames (defaults: music,
// babble and tv 3), --masked-weight (default 0.3) that of speech frames more than 5 dB under the
// noise. --label-db (default 25) and --hangover (default 5) set the label rule (vad_label_rule).
// Exit status 0, 1 on bad input or a file that cannot be written, 2 on bad usage.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "agc/agc_cfg.h"
#include "agc/agc_vad.h"
#include "vad_mlp.h"
#include "vad_scene.h"

namespace {

constexpr double kMaskedDb = 5.0;

// Clean speech block level over its utterance's active level: over 0, 0 .. -10, -10 .. -20,
// -20 .. -30, under -30 dB (or silent).
constexpr int kRelBands = 5;
uint8_t rel_band(float db) { return db > 0.0f ? 0 : db > -10.0f ? 1 : db > -20.0f ? 2 : db > -30.0f ? 3 : 4; }

// Place of a frame: speech frames in the first or last kEdge frames of a run of speech labels,
// or inside it; non-speech frames within the detector's context after a run, or further away.
enum { POS_ONSET, POS_OFFSET, POS_INSIDE, POS_AFTER, POS_PAUSE, kPositions };
constexpr int kEdge = 3;

struct frames {
  int D = 0;
  std::vector<float> X;         // rows of D stacked log mel energies (un-normalised)
  std::vector<uint8_t> y;       // labels
  std::vector<float> edb;       // block energy, dBFS (full scale 1.0)
  std::vector<uint8_t> kind;    // noise kind of the scene
  std::vector<int8_t> snrBand;  // -1 noise alone, 0: SNR < 5 dB, 1: < 15 dB, 2: <= 30 dB, 3: no noise
  std::vector<uint8_t> rel;     // clean speech block against its utterance's active level (kRelBands)
  std::vector<uint8_t> pos;     // place in the talk (kPositions)
  std::vector<uint8_t> masked;  // speech block more than kMaskedDb under the noise's
  size_t n() const { return y.size(); }
  void append(const frames &o) {
    D = o.D;
    X.insert(X.end(), o.X.begin(), o.X.end());
    y.insert(y.end(), o.y.begin(), o.y.end());
    edb.insert(edb.end(), o.edb.begin(), o.edb.end());
    kind.insert(kind.end(), o.kind.begin(), o.kind.end());
    snrBand.insert(snrBand.end(), o.snrBand.begin(), o.snrBand.end());
    rel.insert(rel.end(), o.rel.begin(), o.rel.end());
    pos.insert(pos.end(), o.pos.begin(), o.pos.end());
    masked.insert(masked.end(), o.masked.begin(), o.masked.end());
  }
};

// f(k, worker) for k = 0 .. n - 1 on `threads` threads, worker w taking k = w, w + threads, ...
void parallel_for(size_t n, int threads, const std::function<void(size_t, int)> &f) {
  std::vector<std::thread> th;
  for (int w = 0; w < threads; w++)
    th.emplace_back([&f, n, threads, w] {
      for (size_t k = w; k < n; k += threads) f(k, w);
    });
  for (std::thread &t : th) t.join();
}

// The eight arrays in the order of the weight files.
struct weights {
  std::vector<float> a[8];
};
// File of array k: the detector's entry name without "./".
const char *weightFile(int k) { return agcVadWeights[k].entry + 2; }

// The detector with the defaults' parameters, on the gain controller's own window and transform.
struct detector {
  AgcCfg cfg{};
  std::vector<double> mem;  // 8-byte aligned block
  AgcVad *v = nullptr;
  bool open() {
    AgcCfg *p = &cfg;
    agc_defaultCfg_init(&p, 0);
    if (agcCfgDerive(&cfg) != 0) return false;
    mem.assign(VAD_MemSizeGet(cfg.frameSize, cfg.m, cfg.vadContext) / sizeof(double) + 1, 0.0);
    return fresh();
  }
  bool fresh() {  // a cleared detector: zero stack and sample block, as after creation
    void *cur = mem.data();
    v = VAD_FeatureNew(cfg.frameSize, cfg.fs, cfg.m, cfg.vadContext, cfg.featureBiasAmp, cfg.preemph,
                       cfg.freqLow, cfg.freqUp, cfg.hamming, cfg.fft, &cur);
    return v != nullptr;
  }
  ~detector() { agcCfgRelease(&cfg); }
};

void add_scene(detector &det, const vad_scene &sc, frames &fr) {
  det.fresh();
  AgcVad *v = det.v;
  const int F = det.cfg.frameSize, D = static_cast<int>(v->D);
  fr.D = D;
  const int8_t band = !sc.speech ? -1 : sc.snr > 100.0 ? 3 : sc.snr < 5.0 ? 0 : sc.snr < 15.0 ? 1 : 2;
  for (size_t t = 0; t < sc.label.size(); t++) {
    VAD_FeatureProc(v, &sc.x[t * F]);
    fr.X.insert(fr.X.end(), v->stack, v->stack + D);
    double e = 0.0;
    for (uint32_t i = 0; i < v->blockLen; i++) e += static_cast<double>(v->block[i]) * v->block[i];
    fr.edb.push_back(static_cast<float>(10.0 * std::log10(e / v->blockLen + 1e-12)));
    fr.y.push_back(sc.label[t]);
    fr.kind.push_back(static_cast<uint8_t>(sc.kind));
    fr.snrBand.push_back(band);
    fr.masked.push_back(sc.label[t] && sc.blockSnr[t] < -kMaskedDb);
    fr.rel.push_back(rel_band(sc.rel[t]));
  }
  // positions: distance of each frame from the start and the end of its run of equal labels
  const size_t T = sc.label.size(), ctx = static_cast<size_t>(det.cfg.vadContext) * 2;
  for (size_t a = 0; a < T;) {
    size_t b = a;
    while (b < T && sc.label[b] == sc.label[a]) b++;
    for (size_t t = a; t < b; t++) {
      uint8_t p;
      if (sc.label[a]) p = t - a < kEdge ? POS_ONSET : b - t <= kEdge ? POS_OFFSET : POS_INSIDE;
      else p = a > 0 && t - a < ctx ? POS_AFTER : POS_PAUSE;
      fr.pos.push_back(p);
    }
    a = b;
  }
}

bool read_list(const std::string &path, int fs, int threads, std::vector<std::vector<float>> &clips) {
  std::ifstream in(path);
  if (!in) {
    std::fprintf(stderr, "vad-train: cannot read %s\n", path.c_str());
    return false;
  }
  std::vector<std::string> names;
  std::string line;
  while (std::getline(in, line))
    if (!line.empty()) names.push_back(line);
  clips.assign(names.size(), {});
  std::vector<uint8_t> ok(names.size(), 0);
  parallel_for(names.size(), threads, [&](size_t k, int) {
    std::vector<float> x;
    int rate = 0;
    if (!vad_wav_read(names[k], x, rate)) return;
    clips[k] = vad_resample(x, rate, fs);
    ok[k] = 1;
  });
  for (uint8_t b : ok)
    if (!b) return false;
  if (clips.empty()) std::fprintf(stderr, "vad-train: %s names no clips\n", path.c_str());
  return !clips.empty();
}

// Reads the eight weight files of dir with the sizes of input width D; false when one is missing
// or of another size.
bool read_weights(const std::string &dir, int D, weights &w) {
  const size_t sizes[8] = {static_cast<size_t>(kHidden) * D, kHidden * kHidden, kOut * kHidden, kHidden,
                           kHidden, kOut, static_cast<size_t>(D), static_cast<size_t>(D)};
  for (int k = 0; k < 8; k++) {
    std::ifstream in(dir + "/" + weightFile(k), std::ios::binary);
    std::string b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in.good() && !in.eof()) return false;
    if (b.size() != 4 * sizes[k]) return false;
    w.a[k].resize(sizes[k]);
    for (size_t i = 0; i < sizes[k]; i++) {
      const uint32_t u = static_cast<uint8_t>(b[4 * i]) | (static_cast<uint8_t>(b[4 * i + 1]) << 8) |
                         (static_cast<uint8_t>(b[4 * i + 2]) << 16) |
                         (static_cast<uint32_t>(static_cast<uint8_t>(b[4 * i + 3])) << 24);
      std::memcpy(&w.a[k][i], &u, 4);
    }
  }
  return true;
}

bool write_floats(const std::string &path, const std::vector<float> &v) {
  std::string b;
  for (float f : v) {
    uint32_t u;
    std::memcpy(&u, &f, 4);
    for (int i = 0; i < 4; i++) b.push_back(static_cast<char>((u >> (8 * i)) & 0xffu));
  }
  FILE *f = std::fopen(path.c_str(), "wb");
  bool ok = f != nullptr && std::fwrite(b.data(), 1, b.size(), f) == b.size();
  if (f != nullptr && std::fclose(f) != 0) ok = false;
  if (!ok) std::fprintf(stderr, "vad-train: cannot write %s\n", path.c_str());
  return ok;
}

bool write_clip(const std::string &path, const std::vector<std::vector<float>> &clips, int fs) {
  // clips with 0.25 s pauses up to 3 s, peak normalised to -6 dBFS
  std::vector<float> s;
  for (size_t k = 0; k < clips.size() && s.size() < static_cast<size_t>(3 * fs); k++) {
    if (k > 0) s.insert(s.end(), fs / 4, 0.0f);
    s.insert(s.end(), clips[k].begin(), clips[k].end());
  }
  s.resize(std::min(s.size(), static_cast<size_t>(3 * fs)));
  float peak = 0.0f;
  for (float x : s) peak = std::max(peak, std::fabs(x));
  std::string b;
  for (float x : s) {
    const long q = std::lrint(x / peak * 0.5f * 32767.0f);
    b.push_back(static_cast<char>(q & 0xff));
    b.push_back(static_cast<char>((q >> 8) & 0xff));
  }
  FILE *f = std::fopen(path.c_str(), "wb");
  bool ok = f != nullptr && std::fwrite(b.data(), 1, b.size(), f) == b.size();
  if (f != nullptr && std::fclose(f) != 0) ok = false;
  if (!ok) std::fprintf(stderr, "vad-train: cannot write %s\n", path.c_str());
  return ok;
}

// Counts of one detector's decisions over a subset of frames.
struct tally {
  size_t sp = 0, ns = 0, miss = 0, fa = 0;
  void add(bool label, bool decision) {
    if (label) { sp++; miss += !decision; } else { ns++; fa += decision; }
  }
  double acc() const { return sp + ns == 0 ? 0.0 : 1.0 - static_cast<double>(miss + fa) / (sp + ns); }
  double faRate() const { return ns == 0 ? 0.0 : static_cast<double>(fa) / ns; }
  double missRate() const { return sp == 0 ? 0.0 : static_cast<double>(miss) / sp; }
  // mean of the speech hit rate and the non-speech correct rate
  double balanced() const { return 1.0 - 0.5 * (faRate() + missRate()); }
};

constexpr int kDetectors = 3;  // new weights, old weights, energy threshold

// One report row: frame counts, then false alarms and misses of each detector ("-" where the
// row has no frames of that class, or where there are no old weights).
void print_row(const std::string &name, const tally *t, bool haveOld) {
  std::printf("  %-16s %7zu %7zu |", name.c_str(), t[0].sp, t[0].ns);
  for (int d = 0; d < kDetectors; d++) {
    if (d == 1 && !haveOld) {
      std::printf("      -      - |");
      continue;
    }
    if (t[d].ns > 0) std::printf(" %5.1f%%", 100 * t[d].faRate());
    else std::printf("      -");
    if (t[d].sp > 0) std::printf(" %5.1f%% |", 100 * t[d].missRate());
    else std::printf("      - |");
  }
  std::printf("\n");
}

int usage() {
  std::fprintf(stderr,
               "usage: vad-train --train LIST --heldout LIST --out DIR [--old DIR] [--clip FILE --clip-list LIST]\n"
               "                 [--seed N] [--heldout-seed N] [--scenes N] [--heldout-scenes N] [--epochs N]\n"
               "                 [--threads N] [--lr R] [--lr-end R] [--batch N] [--decay D] [--ema A]\n"
               "                 [--eq DB] [--shift L]\n"
               "                 [--pause-weight KIND=W] [--masked-weight W] [--label-db DB] [--hangover N]\n");
  return 2;
}

// Frames of `count` scenes, scene k from the k-th seed drawn from r.
frames make_frames(const std::vector<std::vector<float>> &clips, int count, vad_rng &r, int threads,
                   const AgcCfg &c, const vad_label_rule &rule, const vad_augment &aug) {
  std::vector<uint32_t> seeds(count);
  for (uint32_t &s : seeds) s = r.g();
  std::vector<frames> parts(count);
  std::vector<detector> dets(threads);
  for (detector &d : dets) d.open();
  parallel_for(count, threads, [&](size_t k, int w) {
    vad_rng rs(seeds[k]);
    add_scene(dets[w], vad_scene_make(clips, c.fs, c.frameSize, rule, rs, aug), parts[k]);
  });
  frames all;
  for (const frames &p : parts) all.append(p);
  return all;
}

// Speech probabilities of the held-out frames through the detector's own network code.
std::vector<float> probabilities(detector &det, const frames &ho, const weights &w) {
  det.fresh();
  AgcVad *v = det.v;
  const int D = ho.D;
  for (int k = 0; k < 6; k++) std::copy(w.a[k].begin(), w.a[k].end(), v->W[k]);
  std::copy(w.a[6].begin(), w.a[6].end(), v->offset);
  std::copy(w.a[7].begin(), w.a[7].end(), v->scale);
  std::vector<float> p(ho.n());
  for (size_t k = 0; k < ho.n(); k++) {
    std::copy(&ho.X[k * D], &ho.X[k * D] + D, v->stack);
    VAD_NetProc(v);
    p[k] = v->prob;
  }
  return p;
}

}  // namespace

int main(int argc, char **argv) {
  std::string trainList, heldList, outDir, oldDir, clipPath, clipList;
  unsigned seed = 1, heldSeed = 0;
  int scenes = 9600, heldScenes = 800;
  double maskedWeight = 0.3;
  // loss factor of each noise kind's non-speech frames (see the training below)
  double pauseWeight[VAD_NOISE_KINDS];
  for (double &w : pauseWeight) w = 1.0;
  pauseWeight[VAD_MUSIC] = pauseWeight[VAD_BABBLE] = pauseWeight[VAD_TV] = 3.0;
  vad_train_opts opts;
  vad_label_rule rule;
  vad_augment aug;
  double shift = 0.0;
  for (int i = 1; i < argc; i++) {
    const std::string a = argv[i];
    if (i + 1 >= argc) return usage();
    const char *val = argv[++i];
    if (a == "--train") trainList = val;
    else if (a == "--heldout") heldList = val;
    else if (a == "--out") outDir = val;
    else if (a == "--old") oldDir = val;
    else if (a == "--clip") clipPath = val;
    else if (a == "--clip-list") clipList = val;
    else if (a == "--seed") seed = static_cast<unsigned>(std::strtoul(val, nullptr, 10));
    else if (a == "--heldout-seed") heldSeed = static_cast<unsigned>(std::strtoul(val, nullptr, 10));
    else if (a == "--scenes") scenes = std::atoi(val);
    else if (a == "--heldout-scenes") heldScenes = std::atoi(val);
    else if (a == "--epochs") opts.epochs = std::atoi(val);
    else if (a == "--lr") opts.lr0 = std::atof(val);
    else if (a == "--lr-end") opts.lrEnd = std::atof(val);
    else if (a == "--batch") opts.batch = std::atoi(val);
    else if (a == "--decay") opts.decay = std::atof(val);
    else if (a == "--threads") opts.threads = std::atoi(val);
    else if (a == "--ema") opts.ema = std::atof(val);
    else if (a == "--eq") aug.eqDb = std::atof(val);
    else if (a == "--shift") shift = std::atof(val);
    else if (a == "--pause-weight") {
      const char *eq = std::strchr(val, '=');
      int k = 0;
      while (k < VAD_NOISE_KINDS && (eq == nullptr || std::string(val, eq) != vad_noise_name(k))) k++;
      if (k == VAD_NOISE_KINDS || !(std::atof(eq + 1) > 0.0)) return usage();
      pauseWeight[k] = std::atof(eq + 1);
    }
    else if (a == "--masked-weight") maskedWeight = std::atof(val);
    else if (a == "--label-db") rule.belowDb = std::atof(val);
    else if (a == "--hangover") rule.hangover = std::atoi(val);
    else return usage();
  }
  // a batch under 1 never advances the epoch's loop; the learning-rate schedule is geometric from
  // lr to lr-end, so both must be positive; an average of factor 1 would keep the first weights
  if (trainList.empty() || heldList.empty() || outDir.empty() || scenes < 1 || heldScenes < 1 || opts.epochs < 1 ||
      opts.batch < 1 || !(opts.lr0 > 0.0) || !(opts.lrEnd > 0.0) || !(opts.decay >= 0.0) ||
      !(opts.ema >= 0.0 && opts.ema < 1.0) || !(aug.eqDb >= 0.0) || !std::isfinite(shift) || !(maskedWeight >= 0.0) || !(rule.belowDb > 0.0) || rule.hangover < 0 || opts.threads < 1 || opts.threads > kShards || clipPath.empty() != clipList.empty())
    return usage();
  const int threads = opts.threads;

  detector det;
  if (!det.open()) {
    std::fprintf(stderr, "vad-train: detector set-up failed\n");
    return 1;
  }
  const AgcCfg &c = det.cfg;
  const int D = static_cast<int>(det.v->D);
  std::printf("detector: F %d, fs %d, m %d, vadContext %d, featureBiasAmp %d, preemph %.2f, mel axis %.0f-%.0f Hz\n",
              c.frameSize, c.fs, c.m, c.vadContext, c.featureBiasAmp, c.preemph, c.freqLow, c.freqUp);
  weights old;
  const bool haveOld = !oldDir.empty() && read_weights(oldDir, D, old);
  if (!oldDir.empty() && !haveOld) std::printf("no old weights of this size in %s\n", oldDir.c_str());
  std::vector<std::vector<float>> trainClips, heldClips, clipClips;
  if (!read_list(trainList, c.fs, threads, trainClips) || !read_list(heldList, c.fs, threads, heldClips)) return 1;
  if (!clipList.empty() && !read_list(clipList, c.fs, threads, clipClips)) return 1;
  std::printf("clips: %zu training, %zu held out; seed %u\n", trainClips.size(), heldClips.size(), seed);

  vad_rng rTrain(seed), rHeld((heldSeed != 0 ? heldSeed : seed) + 1000003u), rNet(seed + 2000003u);
  std::printf("labels: clean speech block over its utterance's active level less %.1f dB, hangover %d frames\n",
              rule.belowDb, rule.hangover);
  frames tr = make_frames(trainClips, scenes, rTrain, threads, c, rule, aug);
  const frames ho = make_frames(heldClips, heldScenes, rHeld, threads, c, rule, vad_augment{});
  size_t trSpeech = 0;
  for (uint8_t l : tr.y) trSpeech += l;
  std::printf("frames: %zu training (%.1f%% speech), %zu held out\n", tr.n(), 100.0 * trSpeech / tr.n(), ho.n());

  // Energy baseline: the block-energy threshold with the best training accuracy, 0.5 dB steps.
  double bestThr = 0.0, bestAcc = -1.0;
  for (double thr = -100.0; thr <= 0.0; thr += 0.5) {
    tally t;
    for (size_t k = 0; k < tr.n(); k++) t.add(tr.y[k] != 0, tr.edb[k] > thr);
    if (t.acc() > bestAcc) {
      bestAcc = t.acc();
      bestThr = thr;
    }
  }

  // offset = -mean, scale = 1 / standard deviation of each training feature
  weights fresh;
  std::vector<float> &offset = fresh.a[6], &scale = fresh.a[7];
  offset.resize(D);
  scale.resize(D);
  for (int i = 0; i < D; i++) {
    double s = 0.0, s2 = 0.0;
    for (size_t t = 0; t < tr.n(); t++) {
      const double x = tr.X[t * D + i];
      s += x;
      s2 += x * x;
    }
    const double mean = s / tr.n(), var = std::max(s2 / tr.n() - mean * mean, 1e-6);
    offset[i] = static_cast<float>(-mean);
    scale[i] = static_cast<float>(1.0 / std::sqrt(var));
  }
  // the network input exactly as the detector forms it: x = scale ((stack + offset) + featureBiasAmp),
  // in place of the training features
  const float bias = static_cast<float>(c.featureBiasAmp);
  for (size_t t = 0; t < tr.n(); t++)
    for (int i = 0; i < D; i++) tr.X[t * D + i] = scale[i] * ((tr.X[t * D + i] + offset[i]) + bias);

  vad_mlp net;
  vad_mlp_init(net, D, rNet);
  // non-speech frames weigh their kind's pauseWeight: music, the crowd and the television are
  // what pump the gain when the detector mistakes them for the talker
  // speech frames buried under the noise weigh maskedWeight: no detector hears them, and
  // forcing the network to call them speech teaches it to call the noise speech
  std::vector<float> rowWeight(tr.n(), 1.0f);
  for (size_t t = 0; t < tr.n(); t++) {
    if (!tr.y[t]) rowWeight[t] = static_cast<float>(pauseWeight[tr.kind[t]]);
    if (tr.masked[t]) rowWeight[t] = static_cast<float>(maskedWeight);
  }
  vad_mlp_train(net, tr.X.data(), tr.y.data(), rowWeight.data(), tr.n(), opts, rNet);
  const std::vector<float> *src[6] = {&net.W0, &net.W1, &net.W2, &net.b0, &net.b1, &net.b2};
  for (int k = 0; k < 6; k++) fresh.a[k] = *src[k];
  fresh.a[5][1] += static_cast<float>(shift);

  // Held-out report: every frame counts in its scene's noise kind (noise-alone scenes once more
  // on their own row) and its SNR band.
  std::vector<float> prob[2];
  prob[0] = probabilities(det, ho, fresh);
  if (haveOld) prob[1] = probabilities(det, ho, old);
  tally all[kDetectors], byKind[VAD_NOISE_KINDS][kDetectors], alone[VAD_NOISE_KINDS][kDetectors];
  tally byBand[5][kDetectors], stationary[kDetectors], byRel[kRelBands][kDetectors], masked[kDetectors];
  tally byPos[kPositions][kDetectors], audible[kDetectors];
  tally kindBand[VAD_NOISE_KINDS][3][kDetectors];
  for (size_t k = 0; k < ho.n(); k++) {
    const bool lab = ho.y[k] != 0;
    const bool dec[kDetectors] = {prob[0][k] > 0.5f, haveOld && prob[1][k] > 0.5f, ho.edb[k] > bestThr};
    for (int d = 0; d < kDetectors; d++) {
      all[d].add(lab, dec[d]);
      byKind[ho.kind[k]][d].add(lab, dec[d]);
      if (ho.snrBand[k] < 0) alone[ho.kind[k]][d].add(lab, dec[d]);
      if (vad_noise_stationary(ho.kind[k])) stationary[d].add(lab, dec[d]);
      byBand[ho.snrBand[k] + 1][d].add(lab, dec[d]);
      if (lab) byRel[ho.rel[k]][d].add(lab, dec[d]);
      byPos[ho.pos[k]][d].add(lab, dec[d]);
      if (ho.snrBand[k] >= 1) audible[d].add(lab, dec[d]);
      if (ho.masked[k]) masked[d].add(lab, dec[d]);
      if (ho.snrBand[k] >= 0 && ho.snrBand[k] < 3) kindBand[ho.kind[k]][ho.snrBand[k]][d].add(lab, dec[d]);
    }
  }
  std::printf("balanced accuracy of the new weights at p >");
  for (int q = 3; q <= 7; q++) {
    tally t;
    for (size_t k = 0; k < ho.n(); k++) t.add(ho.y[k] != 0, prob[0][k] > 0.1f * q);
    std::printf("  %.1f: %.4f", 0.1 * q, t.balanced());
  }
  std::printf("\n");
  std::printf("\nheld-out frames at p > 0.5 (energy: block level > %.1f dBFS, best on training)\n", bestThr);
  std::printf("  %-16s %7s %7s | %-13s | %-13s | %-13s\n", "", "speech", "noise", "new FA  miss", "old FA  miss",
              "energy FA miss");
  print_row("all", all, haveOld);
  for (int k = 0; k < VAD_NOISE_KINDS; k++) print_row(vad_noise_name(k), byKind[k], haveOld);
  print_row("stationary", stationary, haveOld);
  for (int k = 0; k < VAD_NOISE_KINDS; k++)
    if (alone[k][0].ns > 0) print_row(std::string(vad_noise_name(k)) + " alone", alone[k], haveOld);
  static const char *const bands[5] = {"noise alone", "SNR -5..5", "SNR 5..15", "SNR 15..30", "no noise"};
  for (int b = 0; b < 5; b++) print_row(bands[b], byBand[b], haveOld);
  print_row("SNR >= 5", audible, haveOld);
  static const char *const rels[kRelBands] = {"speech > 0 dB", "speech 0..-10 dB", "speech -10..-20",
                                              "speech -20..-30", "speech < -30 dB"};
  for (int b = 0; b < kRelBands; b++)
    if (byRel[b][0].sp > 0) print_row(rels[b], byRel[b], haveOld);
  static const char *const places[kPositions] = {"speech onset", "speech offset", "speech inside", "after speech",
                                                 "pause"};
  for (int b = 0; b < kPositions; b++) print_row(places[b], byPos[b], haveOld);
  print_row("speech masked", masked, haveOld);
  std::printf("\nper noise kind and SNR band, new weights (old weights)\n");
  std::printf("  %-10s | %-27s | %-27s | %-27s\n", "", "SNR -5..5 FA  miss", "SNR 5..15 FA  miss", "SNR 15..30 FA  miss");
  for (int k = 0; k < VAD_NOISE_KINDS; k++) {
    std::printf("  %-10s |", vad_noise_name(k));
    for (int b = 0; b < 3; b++) {
      const tally *t = kindBand[k][b];
      std::printf(" %5.1f%% (%5.1f%%) %5.1f%% (%5.1f%%) |", 100 * t[0].faRate(), 100 * t[1].faRate(), 100 * t[0].missRate(),
                  100 * t[1].missRate());
    }
    std::printf("\n");
  }
  // the detector's goals on the held-out set, each detector's figure and whether it meets it
  struct goal {
    const char *name;
    double limit;
    bool atLeast;
    std::function<double(int)> value;
  };
  const goal goals[] = {
      {"balanced accuracy", 0.93, true, [&](int d) { return all[d].balanced(); }},
      {"music FA", 0.10, false, [&](int d) { return byKind[VAD_MUSIC][d].faRate(); }},
      {"babble FA", 0.15, false, [&](int d) { return byKind[VAD_BABBLE][d].faRate(); }},
      {"worst stationary FA", 0.05, false,
       [&](int d) {
         double w = 0.0;
         for (int k = 0; k < VAD_NOISE_KINDS; k++)
           if (vad_noise_stationary(k)) w = std::max(w, byKind[k][d].faRate());
         return w;
       }},
      {"misses SNR >= 5", 0.08, false, [&](int d) { return audible[d].missRate(); }},
  };
  std::printf("\n  %-28s | %-13s| %-13s| %-13s|\n", "goals", "new", "old", "energy");
  for (const goal &g : goals) {
    std::printf("  %-20s %s %.2f |", g.name, g.atLeast ? ">=" : "<=", g.limit);
    for (int d = 0; d < kDetectors; d++) {
      if (d == 1 && !haveOld) {
        std::printf("      -       |");
        continue;
      }
      const double v = g.value(d);
      std::printf(" %.4f %-5s |", v, (g.atLeast ? v >= g.limit : v <= g.limit) ? "met" : "not");
    }
    std::printf("\n");
  }

  bool ok = true;
  for (int k = 0; k < 8 && ok; k++) ok = write_floats(outDir + "/" + weightFile(k), fresh.a[k]);
  if (ok && !clipPath.empty()) ok = write_clip(clipPath, clipClips, c.fs);
  return ok ? 0 : 1;
}
