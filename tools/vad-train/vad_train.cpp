// vad-train: trains the gain controller's voice activity detector on labelled scenes and writes
// its eight weight files, "DNN_w0.bin" .. "DNN_b2.bin", "Bias.bin" and "Vars.bin" (little-endian
// float32 arrays in the detector's layout), then reports frame accuracy, false-alarm and miss
// rates at probability 0.5 on held-out scenes, beside an energy-threshold detector.
//   vad-train --train LIST --heldout LIST --out DIR [--clip FILE] [--seed N] [--scenes N]
//             [--heldout-scenes N] [--epochs N]
// LIST names mono 16-bit WAV speech clips, one path a line. Features come from the detector's own
// code with the gain controller's built-in defaults (frame size, rate, bands, context, bias,
// pre-emphasis, mel axis), so training sees exactly what the detector computes. --clip also
// writes the first held-out clips (about 3 s) as 16-bit little-endian PCM at the detector's rate.
// Exit status 0, 1 on bad input or a file that cannot be written, 2 on bad usage.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "agc/agc_cfg.h"
#include "agc/agc_vad.h"
#include "vad_mlp.h"
#include "vad_scene.h"

namespace {

struct frames {
  int D = 0;
  std::vector<float> X;         // rows of D stacked log mel energies (un-normalised)
  std::vector<uint8_t> y;       // labels
  std::vector<float> edb;       // block energy, dBFS (full scale 1.0)
  std::vector<uint8_t> kind;    // noise kind of the scene
  std::vector<int8_t> snrBand;  // -1 noise alone, 0: SNR < 5 dB, 1: < 15 dB, 2: <= 30 dB, 3: no noise
  size_t n() const { return y.size(); }
};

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
  }
}

bool read_list(const std::string &path, int fs, std::vector<std::vector<float>> &clips) {
  std::ifstream in(path);
  if (!in) {
    std::fprintf(stderr, "vad-train: cannot read %s\n", path.c_str());
    return false;
  }
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    std::vector<float> x;
    int rate = 0;
    if (!vad_wav_read(line, x, rate)) return false;
    clips.push_back(vad_resample(x, rate, fs));
  }
  if (clips.empty()) std::fprintf(stderr, "vad-train: %s names no clips\n", path.c_str());
  return !clips.empty();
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
};

void print_row(const char *name, const tally &dnn, const tally &en) {
  std::printf("  %-14s %8zu %8zu | %6.2f%% %6.2f%% %6.2f%% | %6.2f%% %6.2f%% %6.2f%%\n", name, dnn.sp, dnn.ns,
              100 * dnn.acc(), 100 * dnn.faRate(), 100 * dnn.missRate(), 100 * en.acc(), 100 * en.faRate(),
              100 * en.missRate());
}

int usage() {
  std::fprintf(stderr,
               "usage: vad-train --train LIST --heldout LIST --out DIR [--clip FILE] [--seed N]\n"
               "                 [--scenes N] [--heldout-scenes N] [--epochs N]\n");
  return 2;
}

}  // namespace

int main(int argc, char **argv) {
  std::string trainList, heldList, outDir, clipPath;
  unsigned seed = 1;
  int scenes = 1200, heldScenes = 300;
  vad_train_opts opts;
  for (int i = 1; i < argc; i++) {
    const std::string a = argv[i];
    if (i + 1 >= argc) return usage();
    const char *val = argv[++i];
    if (a == "--train") trainList = val;
    else if (a == "--heldout") heldList = val;
    else if (a == "--out") outDir = val;
    else if (a == "--clip") clipPath = val;
    else if (a == "--seed") seed = static_cast<unsigned>(std::strtoul(val, nullptr, 10));
    else if (a == "--scenes") scenes = std::atoi(val);
    else if (a == "--heldout-scenes") heldScenes = std::atoi(val);
    else if (a == "--epochs") opts.epochs = std::atoi(val);
    else return usage();
  }
  if (trainList.empty() || heldList.empty() || outDir.empty() || scenes < 1 || heldScenes < 1 || opts.epochs < 1)
    return usage();

  detector det;
  if (!det.open()) {
    std::fprintf(stderr, "vad-train: detector set-up failed\n");
    return 1;
  }
  const AgcCfg &c = det.cfg;
  std::printf("detector: F %d, fs %d, m %d, vadContext %d, featureBiasAmp %d, preemph %.2f, mel axis %.0f-%.0f Hz\n",
              c.frameSize, c.fs, c.m, c.vadContext, c.featureBiasAmp, c.preemph, c.freqLow, c.freqUp);
  std::vector<std::vector<float>> trainClips, heldClips;
  if (!read_list(trainList, c.fs, trainClips) || !read_list(heldList, c.fs, heldClips)) return 1;
  std::printf("clips: %zu training, %zu held out; seed %u\n", trainClips.size(), heldClips.size(), seed);

  frames tr, ho;
  vad_rng rTrain(seed), rHeld(seed + 1000003u), rNet(seed + 2000003u);
  for (int k = 0; k < scenes; k++) add_scene(det, vad_scene_make(trainClips, c.fs, c.frameSize, rTrain), tr);
  for (int k = 0; k < heldScenes; k++) add_scene(det, vad_scene_make(heldClips, c.fs, c.frameSize, rHeld), ho);
  const int D = tr.D;
  size_t trSpeech = 0;
  for (uint8_t l : tr.y) trSpeech += l;
  std::printf("frames: %zu training (%.1f%% speech), %zu held out\n", tr.n(), 100.0 * trSpeech / tr.n(), ho.n());

  // offset = -mean, scale = 1 / standard deviation of each training feature
  std::vector<float> offset(D), scale(D);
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
  // the network input exactly as the detector forms it: x = scale ((stack + offset) + featureBiasAmp)
  const float bias = static_cast<float>(c.featureBiasAmp);
  std::vector<float> Xn(tr.X.size());
  for (size_t t = 0; t < tr.n(); t++)
    for (int i = 0; i < D; i++) Xn[t * D + i] = scale[i] * ((tr.X[t * D + i] + offset[i]) + bias);

  vad_mlp net;
  vad_mlp_init(net, D, rNet);
  vad_mlp_train(net, Xn.data(), tr.y.data(), tr.n(), opts, rNet);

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

  // Held-out probabilities through the detector's own network code and the trained weights.
  det.fresh();
  AgcVad *v = det.v;
  const std::vector<float> *src[6] = {&net.W0, &net.W1, &net.W2, &net.b0, &net.b1, &net.b2};
  for (int k = 0; k < 6; k++) std::copy(src[k]->begin(), src[k]->end(), v->W[k]);
  std::copy(offset.begin(), offset.end(), v->offset);
  std::copy(scale.begin(), scale.end(), v->scale);
  tally all[2], byKind[VAD_NOISE_KINDS][2], alone[VAD_NOISE_KINDS][2], byBand[5][2];
  double pSp = 0.0, pNs = 0.0;
  for (size_t k = 0; k < ho.n(); k++) {
    std::copy(&ho.X[k * D], &ho.X[k * D] + D, v->stack);
    VAD_NetProc(v);
    const bool lab = ho.y[k] != 0, dec[2] = {v->prob > 0.5f, ho.edb[k] > bestThr};
    (lab ? pSp : pNs) += v->prob;
    for (int d = 0; d < 2; d++) {
      all[d].add(lab, dec[d]);
      byKind[ho.kind[k]][d].add(lab, dec[d]);
      if (ho.snrBand[k] < 0) alone[ho.kind[k]][d].add(lab, dec[d]);
      byBand[ho.snrBand[k] + 1][d].add(lab, dec[d]);
    }
  }
  std::printf("\nheld-out frames (speech p > 0.5; energy: block level > %.1f dBFS, best on training)\n", bestThr);
  std::printf("  %-14s %8s %8s | %-23s | %-23s\n", "", "speech", "noise", "DNN acc    FA     miss", "energy acc FA     miss");
  print_row("all", all[0], all[1]);
  for (int k = 0; k < VAD_NOISE_KINDS; k++) print_row(vad_noise_name(k), byKind[k][0], byKind[k][1]);
  for (int k = 0; k < VAD_NOISE_KINDS; k++)
    print_row((std::string(vad_noise_name(k)) + " alone").c_str(), alone[k][0], alone[k][1]);
  static const char *const bands[5] = {"noise alone", "SNR -5..5", "SNR 5..15", "SNR 15..30", "no noise"};
  for (int b = 0; b < 5; b++) print_row(bands[b], byBand[b][0], byBand[b][1]);
  std::printf("  mean p: %.3f in speech, %.3f in non-speech\n", pSp / std::max<size_t>(all[0].sp, 1),
              pNs / std::max<size_t>(all[0].ns, 1));

  const std::string base = outDir + "/";
  bool ok = write_floats(base + "DNN_w0.bin", net.W0) && write_floats(base + "DNN_w1.bin", net.W1) &&
            write_floats(base + "DNN_w2.bin", net.W2) && write_floats(base + "DNN_b0.bin", net.b0) &&
            write_floats(base + "DNN_b1.bin", net.b1) && write_floats(base + "DNN_b2.bin", net.b2) &&
            write_floats(base + "Bias.bin", offset) && write_floats(base + "Vars.bin", scale);
  if (ok && !clipPath.empty()) ok = write_clip(clipPath, heldClips, c.fs);
  return ok ? 0 : 1;
}
