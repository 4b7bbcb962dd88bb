// Cost of the echo-and-gain pipeline on 8-channel 16 kHz input (microphone 0, reference 7,
// 512-sample frames; gain controller at its defaults, 160-sample frames of the voip pair).
// Counter "per_s_input": processing time per second of input; the same figure in seconds is the
// real-time factor (processing time / input time). The processor-only runs give each
// processor's share of the full pipeline: its per_s_input / the pipeline's per_s_input.
#include <benchmark/benchmark.h>

#include <math.h>

#include <string>
#include <vector>

#include "pipeline/aec_agc.h"
#include "test_archives.h"
#include "test_temp_dir.h"

namespace {

const int kRate = 16000;     // Hz
const int kChans = 8;        // interleaved input channels
const int kAecFrame = 512;   // echo canceller's samples per frame (its default)
const int kAgcFrame = 160;   // gain controller's samples per frame (its default)
const int kDelay = 40;       // samples from the loudspeaker to the microphone

struct Archives {
  std::string aec, agc;
};

const Archives &archives() {
  static Archives a = [] {
    std::string dir = test_temp_dir();
    Archives r;
    r.aec = write_aec_archive(dir, "aec.rbin", "config = { frameShift = 512; };\n");
    r.agc = write_agc_archive(dir, "agc.rbin", "param = { frameSize = 160; };\n", 112, 20200102u);
    return r;
  }();
  return a;
}

// One second of input: far-end speech-like noise on the reference, its delayed echo at half
// amplitude plus a near-end tone and a noise floor on the microphone, the other channels silent.
std::vector<int16_t> oneSecond() {
  std::vector<int16_t> pcm(static_cast<size_t>(kRate) * kChans, 0);
  std::vector<float> far(kRate);
  uint32_t s = 1u;
  for (int n = 0; n < kRate; n++) {
    s ^= s << 13;
    s ^= s >> 17;
    s ^= s << 5;
    float white = static_cast<float>(s >> 8) / 16777216.0f - 0.5f;
    float envelope = 0.5f + 0.5f * sinf(6.2831853f * 3.0f * n / kRate);  // 3 Hz syllables
    far[n] = 8000.0f * envelope * white;
  }
  for (int n = 0; n < kRate; n++) {
    float echo = n >= kDelay ? 0.5f * far[n - kDelay] : 0.0f;
    float nearEnd = 1000.0f * sinf(6.2831853f * 440.0f * n / kRate);
    float floorNoise = 30.0f * (static_cast<float>((n * 7919) % 211) / 211.0f - 0.5f);
    pcm[static_cast<size_t>(n) * kChans + 0] = static_cast<int16_t>(echo + nearEnd + floorNoise);
    pcm[static_cast<size_t>(n) * kChans + kChans - 1] = static_cast<int16_t>(far[n]);
  }
  return pcm;
}

// The voip pair the gain controller sees: channel 0 of the input and the far-end marker.
std::vector<int16_t> oneSecondPair(const std::vector<int16_t> &pcm) {
  std::vector<int16_t> pair(static_cast<size_t>(kRate) * 2);
  for (int n = 0; n < kRate; n++) {
    pair[2 * n] = pcm[static_cast<size_t>(n) * kChans];
    pair[2 * n + 1] = (n / 4000) % 2 ? 0x7FFF : 0;  // far end active in alternate quarter seconds
  }
  return pair;
}

int sink(const void *, int len, void *user) {
  *static_cast<long *>(user) += len;
  return 0;
}

// Feeds frames of `frame` samples of `chans` 16-bit channels from one second of input, cycling.
void run(benchmark::State &state, AEC_AGC *p, const std::vector<int16_t> &pcm, int frame, int chans) {
  if (p == nullptr) {
    state.SkipWithError("pipeline could not be built");
    return;
  }
  long out = 0;
  AEC_AGC_CbFuncRegister(p, sink, sink, &out);
  const int frames = kRate / frame;
  const int bytes = frame * chans * 2;
  int k = 0;
  for (auto _ : state) {
    AEC_AGC_Feed(p, pcm.data() + static_cast<size_t>(k) * frame * chans, bytes);
    k = (k + 1) % frames;
  }
  benchmark::DoNotOptimize(out);
  double inputSeconds = static_cast<double>(state.iterations()) * frame / kRate;
  // iterations x seconds per frame, taken as a rate and inverted: CPU seconds per input second
  state.counters["per_s_input"] =
      benchmark::Counter(inputSeconds, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  AEC_AGC_Delete(p);
}

// Both processors: echo canceller, voip pair, frame queue and gain controller, per 512 samples.
void BM_PipelineBoth(benchmark::State &state) {
  std::vector<int16_t> pcm = oneSecond();
  run(state, AEC_AGC_New(archives().aec.c_str(), archives().agc.c_str()), pcm, kAecFrame, kChans);
}

// The echo canceller alone, per 512 samples.
void BM_EchoCancellerOnly(benchmark::State &state) {
  std::vector<int16_t> pcm = oneSecond();
  run(state, AEC_AGC_New(archives().aec.c_str(), nullptr), pcm, kAecFrame, kChans);
}

// The gain controller alone on the voip pair, per 160 samples.
void BM_GainControllerOnly(benchmark::State &state) {
  std::vector<int16_t> pair = oneSecondPair(oneSecond());
  run(state, AEC_AGC_New(nullptr, archives().agc.c_str()), pair, kAgcFrame, 2);
}

}  // namespace

BENCHMARK(BM_PipelineBoth)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EchoCancellerOnly)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GainControllerOnly)->Unit(benchmark::kMicrosecond);
