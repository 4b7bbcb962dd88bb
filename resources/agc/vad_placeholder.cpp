// vad_placeholder: writes stand-in weights for the gain controller's voice activity detector,
// used by the default archive until trained weights are committed beside agc.cfg.
//   vad_placeholder OUTDIR   writes DNN_w0.bin .. DNN_w2.bin, DNN_b0.bin .. DNN_b2.bin, Bias.bin,
//                            Vars.bin (little-endian floats) into OUTDIR; exit 0, or 1 with one
//                            message on standard error
// The network becomes a plain energy detector. The offsets are the negated log mel energies that
// seeded white noise at kThresholdDbfs produces in the detector's own feature extractor, so
//   x[i] = lnE[i] - lnE_thr[i]               (scale 1, featureBiasAmp 0)
//   h1[0] = sigma(g / D * sum_i x[i])        (mean log-energy excess over the 7 stacked frames)
//   h2[0] = sigma(8 h1[0] - 4),  o1 - o0 = 8 h2[0] - 4
// and the speech probability is 0.5 exactly at the threshold, rising monotonically with level.
// All other units have zero weights. The feature settings are the gain controller's defaults,
// which agc.cfg keeps.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "agc/agc_cfg.h"
#include "agc/agc_fft.h"
#include "agc/agc_vad.h"

namespace {

const uint32_t kF = 160;             // frameSize, samples per 10 ms frame at 16 kHz
const int32_t kFs = 16000;           // Hz
const int32_t kM = 16;               // mel bands
const int32_t kContext = 3;          // frames on each side of the stack's centre: 7 stacked
const float kPreemph = 0.97f;        // detector pre-emphasis
const float kFreqLow = 0.0f, kFreqUp = 8000.0f;  // Hz, mel axis
const double kThresholdDbfs = -50.0; // level of white noise judged half speech, half not
const float kGain = 1.5f;            // per natural-log unit (4.34 dB) of mean energy excess
const float kSharp = 8.0f;           // slope of the two later layers: sigma(8 (h - 0.5))
const int kWarmFrames = 20;          // frames before averaging: the stack is full after 7
const int kAvgFrames = 400;          // 4 s of noise averaged per feature

bool write_floats(const std::string &path, const std::vector<float> &v) {
  std::vector<unsigned char> bytes(4 * v.size());
  for (size_t i = 0; i < v.size(); i++) {
    uint32_t u;
    memcpy(&u, &v[i], 4);
    for (int b = 0; b < 4; b++) bytes[4 * i + b] = static_cast<unsigned char>(u >> (8 * b));
  }
  FILE *f = fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  bool ok = fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  ok = (fclose(f) == 0) && ok;
  return ok;
}

// Mean stacked log mel energies of seeded white noise with rms level dbfs (full scale 1.0).
bool noise_features(double dbfs, std::vector<float> *mean) {
  const uint32_t N = agcFftSizeGet(static_cast<int32_t>(kF));
  float *hamming = agcHammingNew(2 * kF);
  AgcFft *fft = agcFftNew(N);
  const size_t size = VAD_MemSizeGet(kF, kM, kContext);
  std::vector<uint64_t> mem(size / 8 + 1, 0);  // 8-byte aligned block
  void *cursor = mem.data();
  AgcVad *v = (hamming != nullptr && fft != nullptr)
                  ? VAD_FeatureNew(kF, kFs, kM, kContext, 0, kPreemph, kFreqLow, kFreqUp, hamming, fft, &cursor)
                  : nullptr;
  if (v == nullptr) {
    free(hamming);
    agcFftDelete(fft);
    return false;
  }
  // uniform noise in [-a, a] has rms a / sqrt(3)
  const double a = std::sqrt(3.0) * std::pow(10.0, dbfs / 20.0);
  uint32_t state = 0x2545F491u;  // xorshift32, fixed seed
  std::vector<float> frame(kF);
  std::vector<double> sum(v->D, 0.0);
  for (int f = 0; f < kWarmFrames + kAvgFrames; f++) {
    for (float &s : frame) {
      state ^= state << 13;
      state ^= state >> 17;
      state ^= state << 5;
      s = static_cast<float>(a * (2.0 * (state >> 8) / 16777216.0 - 1.0));
    }
    VAD_FeatureProc(v, frame.data());
    if (f >= kWarmFrames)
      for (uint32_t i = 0; i < v->D; i++) sum[i] += v->stack[i];
  }
  mean->assign(v->D, 0.0f);
  for (uint32_t i = 0; i < v->D; i++) (*mean)[i] = static_cast<float>(sum[i] / kAvgFrames);
  VAD_Delete(v);
  free(hamming);
  agcFftDelete(fft);
  return true;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: vad_placeholder OUTDIR\n");
    return 1;
  }
  std::vector<float> thr;
  if (!noise_features(kThresholdDbfs, &thr)) {
    fprintf(stderr, "vad_placeholder: cannot build the feature extractor\n");
    return 1;
  }
  const size_t D = thr.size(), H = AGC_VAD_HIDDEN;
  std::vector<float> w0(H * D, 0.0f), w1(H * H, 0.0f), w2(AGC_VAD_OUT * H, 0.0f);
  std::vector<float> b0(H, 0.0f), b1(H, 0.0f), b2(AGC_VAD_OUT, 0.0f);
  std::vector<float> bias(D), vars(D, 1.0f);
  for (size_t i = 0; i < D; i++) {
    bias[i] = -thr[i];
    w0[i] = kGain / static_cast<float>(D);  // unit 0 averages every stacked feature
  }
  w1[0] = kSharp;  // unit 0 of layer 2 follows unit 0 of layer 1
  b1[0] = -kSharp / 2;
  w2[H] = kSharp;  // speech output follows unit 0 of layer 2; the other output stays 0
  b2[1] = -kSharp / 2;

  const std::string dir = argv[1];
  const std::vector<float> *files[AGC_VAD_WEIGHTS] = {&w0, &w1, &w2, &b0, &b1, &b2, &bias, &vars};
  for (int i = 0; i < AGC_VAD_WEIGHTS; i++) {
    const char *name = agcVadWeights[i].entry + 2;  // the file name without "./"
    if (!write_floats(dir + "/" + name, *files[i])) {
      fprintf(stderr, "vad_placeholder: cannot write %s/%s\n", dir.c_str(), name);
      return 1;
    }
  }
  return 0;
}
