// Cost of the residual-echo suppressor per 16 ms frame: the default archive's whole echo
// canceller with and without it (one per microphone, shared by its two post-filters), and one
// suppressor's frame alone on seeded spectra at the default's 257 bins and 16 frames of history.
#include <benchmark/benchmark.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "aec/aec_api.h"
#include "aec/aec_cfg.h"
#include "aec/aec_res.h"
#include "aec/aec_rmatrix.h"
#include "rbin_writer.h"
#include "test_temp_dir.h"

#ifndef AECAGC_BENCH_AEC_TEXT
#define AECAGC_BENCH_AEC_TEXT "aec.cfg"
#endif

namespace {

uint32_t gSeed = 1;
float next() {  // uniform in [-0.5, 0.5)
  gSeed = gSeed * 1664525u + 1013904223u;
  return static_cast<float>(gSeed >> 8) / 16777216.0f - 0.5f;
}

// Key `key` of text t set to `value`: its own line's value replaced (a key defined twice takes
// the later value, so a line put before it would be overridden), else a line first in the block
// "config".
void setKey(std::string &t, const std::string &key, const std::string &value) {
  const std::string at = key + " = ";
  const size_t k = t.find(at), end = k == std::string::npos ? k : t.find(';', k);
  if (end != std::string::npos) {
    t.replace(k + at.size(), end - k - at.size(), value);
    return;
  }
  const size_t c = t.find("config = {\n");
  if (c != std::string::npos) t.insert(c + 11, "    " + at + value + ";\n");
}

// The default text with resSupp set to `on`; 2: on with resComfort 1.
std::string defaultText(int on) {
  std::ifstream in(AECAGC_BENCH_AEC_TEXT);
  std::ostringstream s;
  s << in.rdbuf();
  std::string t = s.str();
  setKey(t, "resSupp", std::to_string(on != 0));
  if (on == 2) setKey(t, "resComfort", "1");
  return t;
}

// Frames of seeded noise on the microphone and the reference (every frame adapts), 16-bit.
void BM_AecFrameDefaultArchive(benchmark::State &state) {
  const std::string path = test_temp_dir() + "/aec_res_bench.rbin";
  rbin_write_file(path, {{"./aec.cfg.r", defaultText(static_cast<int>(state.range(0)))}});
  aec_api *api = AEC_API_New(path.c_str());
  if (api == nullptr) {
    state.SkipWithError("configuration refused");
    return;
  }
  const int S = AEC_API_FrameSizeGet(api), B = AEC_API_BlockSize(api), kFrames = 8;
  std::vector<uint8_t> pcm(static_cast<size_t>(kFrames) * S * B);
  for (size_t i = 0; i + 1 < pcm.size(); i += 2) {
    const int16_t v = static_cast<int16_t>(8000 * next());
    pcm[i] = static_cast<uint8_t>(v);
    pcm[i + 1] = static_cast<uint8_t>(static_cast<uint16_t>(v) >> 8);
  }
  for (int f = 0; f < kFrames; f++) aecApiChannDataPartition(api, pcm.data() + f * S * B, S * B);
  int f = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(aecApiChannDataPartition(api, pcm.data() + f * S * B, S * B));
    f = (f + 1) % kFrames;
  }
  AEC_API_Delete(api);
}
BENCHMARK(BM_AecFrameDefaultArchive)->ArgName("mode")->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);

// One suppressor frame (prediction, coherence, tracking in every bin, gain) and its application;
// with resComfort 1 and an overdrive that gates every bin once the transfer is learnt, also the
// background tracker and comfort noise in every bin (mode 1); with the start-up step of
// resStartup 4 over a schedule longer than the run, so that every frame takes it (mode 2); with
// the default archive's tracking hold and near-end guard, its background tracker included (mode 3).
void BM_ResFrame(benchmark::State &state) {
  aec_cfg cfg;
  aecCfgDefaultInit(&cfg);
  cfg.frameShift = 256;
  cfg.taps = 16;
  cfg.resSupp = 1;
  cfg.resCoh = 0.0f;  // every bin tracks: the costly path
  if (state.range(0) == 1) {
    cfg.resComfort = 1.0f;
    cfg.resOver = 1e9f;
  }
  if (state.range(0) == 2) {
    cfg.resStartup = 4.0f;
    cfg.resStartupTime = 1e6f;
  }
  if (state.range(0) == 3) {
    cfg.resHold = 0.1f;
    cfg.resJump = 100.0f;
  }
  aecCfgDerive(&cfg);
  const uint32_t K = cfg.bins;
  std::vector<double> block(AEC_RES_LocMemSizeGet(&cfg) / 8 + 1);
  aec_mem_locator loc{nullptr, 0, 0, reinterpret_cast<uint8_t *>(block.data()), 0,
                      static_cast<uint32_t>(8 * block.size())};
  std::vector<kiss_fft_cpx> X(K);
  kiss_fft_cpx *Xp = X.data(), **Xpp = &Xp;
  aec_rmatrix rm{};
  rm.X = &Xpp;
  rm.refActive = 1;
  aec_res *r = AEC_RES_New(&cfg, &rm, &loc);
  std::vector<float> E(2 * K), Y(2 * K), out(2 * K);
  for (uint32_t k = 0; k < K; k++) {
    X[k] = {next(), next()};
    E[2 * k] = next();
    E[2 * k + 1] = next();
    Y[2 * k] = next();
    Y[2 * k + 1] = next();
  }
  for (auto _ : state) {
    AEC_RES_Proc(r, E.data(), Y.data());
    rm.frameCount++;
    AEC_RES_Apply(r, out.data(), E.data());
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_ResFrame)->ArgName("mode")->Arg(0)->Arg(1)->Arg(2)->Arg(3)->Unit(benchmark::kMicrosecond);

}  // namespace
