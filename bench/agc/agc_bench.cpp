// Time per 10 ms frame (160 samples at 16 kHz) of one gain-controller channel at the defaults,
// split into the detector, the noise reducer and the whole channel; the counter x_realtime is
// the seconds of audio processed per second of CPU (the real-time factor is its inverse). Weights are random (fixed seed): the cost does not
// depend on their values.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "agc/agc_api.h"
#include "agc/agc_core.h"
#include "agc_fixture.h"

namespace {

const uint32_t kF = 160;
const double kFrameSeconds = 0.010;

std::vector<float> randomVec(size_t n, float scale, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> g(0.0f, scale);
  std::vector<float> v(n);
  for (float &x : v) x = g(rng);
  return v;
}

const std::string &archive() {
  static const std::string path = agc_archive(
      "param = { }", agc_weight_entries_of({randomVec(32 * 112, 0.1f, 1), randomVec(1024, 0.3f, 2),
                                            randomVec(64, 1.0f, 3), randomVec(32, 0.5f, 4), randomVec(32, 0.5f, 5),
                                            randomVec(2, 0.5f, 6), randomVec(112, 1.0f, 7), randomVec(112, 0.2f, 8)}));
  return path;
}

// 100 frames of speech-like noise at about -30 dBFS, raw 16-bit values.
std::vector<float> signal() {
  std::vector<float> x = randomVec(100 * kF, 1000.0f, 9);
  for (float &v : x) v = std::round(v);
  return x;
}

struct Chan {
  AgcCfg *cfg = agc_cfg_make(archive());
  AgcInst *a = nullptr;
  Chan() {
    agcCfgDerive(cfg);
    a = AGC_New(cfg, nullptr, 0);
  }
  ~Chan() {
    AGC_Delete(a);
    agc_cfg_free(cfg);
  }
};

void report_realtime(benchmark::State &state) {
  state.counters["x_realtime"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kFrameSeconds, benchmark::Counter::kIsRate);
}

}  // namespace

static void BM_AgcChannelFrame(benchmark::State &state) {
  Chan c;
  const std::vector<float> x = signal();
  size_t f = 0;
  for (auto _ : state) {
    AGC_Feed(c.a, x.data() + (f++ % 100) * kF);
    benchmark::DoNotOptimize(c.a->syn[0]);
  }
  report_realtime(state);
}
BENCHMARK(BM_AgcChannelFrame);

static void BM_AgcDetectorFrame(benchmark::State &state) {
  Chan c;
  std::vector<float> x = signal();
  for (float &v : x) v = v / 32767.0f;
  size_t f = 0;
  for (auto _ : state) {
    VAD_Proc(c.a->vad, x.data() + (f++ % 100) * kF);
    benchmark::DoNotOptimize(c.a->vad->prob);
  }
  report_realtime(state);
}
BENCHMARK(BM_AgcDetectorFrame);

static void BM_AgcNoiseReducerFrame(benchmark::State &state) {
  Chan c;
  const std::vector<float> x = signal();
  for (size_t f = 0; f < 100; f++) AGC_Feed(c.a, x.data() + f * kF);  // Xin holds a real spectrum
  for (auto _ : state) {
    NR_Proc(c.a->nr, c.a->Xin);
    benchmark::DoNotOptimize(c.a->nr->X[0]);
  }
  report_realtime(state);
}
BENCHMARK(BM_AgcNoiseReducerFrame);

static int sink(const void *, int, void *) { return 0; }

static void BM_AgcApiFeed16(benchmark::State &state) {
  void *h = AGC_API_New(archive().c_str(), nullptr, 0);
  AGC_API_ProcFuncRegister(h, sink, nullptr);
  const std::vector<float> x = signal();
  std::vector<uint8_t> pcm(100 * kF * 4, 0);
  for (size_t j = 0; j < 100 * kF; j++) {
    const int16_t v = static_cast<int16_t>(x[j]);
    pcm[4 * j] = static_cast<uint8_t>(v);
    pcm[4 * j + 1] = static_cast<uint8_t>(v >> 8);
  }
  size_t f = 0;
  for (auto _ : state) benchmark::DoNotOptimize(AGC_API_Feed(h, pcm.data() + (f++ % 100) * kF * 4, kF * 4));
  report_realtime(state);
  AGC_API_Delete(h);
}
BENCHMARK(BM_AgcApiFeed16);
