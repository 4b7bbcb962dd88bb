// Time per frame of the echo canceller, its real-time factor (processing time over the frame's
// duration) and the share of that time spent in the transforms, which the link wraps
// (--wrap=dspFftForward, --wrap=dspFftInverse, and the complex dspCfftForward, dspCfftInverse):
// ffts_per_frame counts both kinds, cffts_per_frame the complex ones among them (each of N
// points, about twice a real one's work). The timed loop only counts the transforms; their
// share comes from a second pass over the same frames with a monotonic-clock timer around each
// one (bench/transform_wrap.h), so the two clock reads per transform (about 5 % of a 512-point
// transform) do not weigh on the configurations with the most transforms.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdint>
#include <string>
#include <vector>

#include "aec/aec_api.h"
#include "aec/aec_core.h"
#include "aec/aec_mem.h"
#include "aec/aec_rmatrix.h"
#include "dsp/dsp_fft.h"
#include "rbin_writer.h"
#include "noise_frames.h"
#include "test_temp_dir.h"
#include "transform_wrap.h"

namespace {

// Feeds frames of seeded noise on every channel (the references stay active, so every frame
// filters and adapts: the costly path) through an instance made from text.
void runFrames(benchmark::State &state, const std::string &text) {
  const std::string path = test_temp_dir() + "/aec_bench.rbin";
  rbin_write_file(path, {{"./aec.cfg.r", text}});
  aec_api *api = AEC_API_New(path.c_str());
  if (api == nullptr) {
    state.SkipWithError("configuration refused");
    return;
  }
  const int S = AEC_API_FrameSizeGet(api), B = AEC_API_BlockSize(api);
  const int kFrames = 8;
  const std::vector<uint8_t> pcm = noiseFrames(kFrames, S * B);
  for (int f = 0; f < kFrames; f++) aecApiChannDataPartition(api, pcm.data() + f * S * B, S * B);  // converge a little
  g_transforms = transform_tally{};
  int f = 0;
  const int64_t t0 = transform_clock_ns();
  for (auto _ : state) {
    benchmark::DoNotOptimize(aecApiChannDataPartition(api, pcm.data() + f * S * B, S * B));
    f = (f + 1) % kFrames;
  }
  const int64_t total = transform_clock_ns() - t0;
  const double frames = static_cast<double>(state.iterations());
  const double audioSeconds = frames * S / 16000.0;  // frames at the default 16 kHz
  state.counters["rtf"] = audioSeconds > 0 ? static_cast<double>(total) * 1e-9 / audioSeconds : 0.0;
  state.counters["ffts_per_frame"] = frames > 0 ? static_cast<double>(g_transforms.forward + g_transforms.inverse) / frames : 0.0;
  state.counters["cffts_per_frame"] = frames > 0 ? static_cast<double>(g_transforms.complex) / frames : 0.0;
  // The share pass: as many frames as a tenth of the timed loop (at least kFrames), the
  // transforms timed one by one, the whole pass timed as well.
  const int64_t shareFrames = std::max<int64_t>(kFrames, state.iterations() / 10);
  g_transforms.ns = 0;
  g_transformTiming = true;
  const int64_t s0 = transform_clock_ns();
  for (int64_t i = 0; i < shareFrames; i++) {
    benchmark::DoNotOptimize(aecApiChannDataPartition(api, pcm.data() + f * S * B, S * B));
    f = (f + 1) % kFrames;
  }
  const int64_t shareTotal = transform_clock_ns() - s0;
  g_transformTiming = false;
  state.counters["fft_share"] = shareTotal > 0 ? static_cast<double>(g_transforms.ns) / static_cast<double>(shareTotal) : 0.0;
  AEC_API_Delete(api);
}

// Default configuration: 1 microphone, 1 reference of 8 channels, frames of 512, 8 taps, the
// voice-call chain (post-filter, noise reducer, far-end detector) on channel 0.
void BM_AecFrameDefault(benchmark::State &state) { runFrames(state, "switch = { voipMask = 1; }"); }
BENCHMARK(BM_AecFrameDefault)->Unit(benchmark::kMicrosecond);

// Two microphones and two references (matrix inversion per bin), the voice-call chain on
// channel 0.
void BM_AecFrame2Mic2Ref(benchmark::State &state) {
  runFrames(state, "input = { wavChan = 4; micChan = 2; refChan = 2; }");
}
BENCHMARK(BM_AecFrame2Mic2Ref)->Unit(benchmark::kMicrosecond);

// The same chain at 16 taps of 16 ms frames over M microphones and R references (M = R), the configurations
// whose cost ratios to 1 x 1 show how the multi-reference path scales: per bin the R x R
// correlation update and inversion, per microphone the R-reference filter, update and constraint.
// constrainParts 0 is the full gradient constraint (2 * 16 * R transforms per microphone), 1, 2
// and 4 the alternating one over that many partitions per frame.
void BM_AecFrameTaps16(benchmark::State &state) {
  const std::string n = std::to_string(state.range(0)), parts = std::to_string(state.range(1));
  runFrames(state, "config = { frameShift = 256; taps = 16; constrainParts = " + parts + "; } input = { wavChan = " +
                       std::to_string(2 * state.range(0)) + "; micChan = " + n + "; refChan = " + n + "; }");
}
BENCHMARK(BM_AecFrameTaps16)
    ->ArgNames({"mics_refs", "constrainParts"})
    ->ArgsProduct({{1, 2, 4}, {0, 1, 2, 4}})
    ->Unit(benchmark::kMicrosecond);

// The same at constrainParts 2 with the inverse of the correlation matrix every RinvInterval
// adapting frames, the references' factor of older partitions kept in between.
void BM_AecFrameTaps16Rinv(benchmark::State &state) {
  const std::string n = std::to_string(state.range(0)), every = std::to_string(state.range(1));
  runFrames(state, "config = { frameShift = 256; taps = 16; constrainParts = 2; RinvInterval = " + every +
                       "; } input = { wavChan = " + std::to_string(2 * state.range(0)) + "; micChan = " + n +
                       "; refChan = " + n + "; }");
}
BENCHMARK(BM_AecFrameTaps16Rinv)
    ->ArgNames({"mics_refs", "RinvInterval"})
    ->ArgsProduct({{2, 4}, {2, 4}})
    ->Unit(benchmark::kMicrosecond);

// The same at constrainParts 2 with the references' factor of the partitions from RinvHistoryFrom
// on kept from its forming (RinvHistory).
void BM_AecFrameTaps16History(benchmark::State &state) {
  const std::string n = std::to_string(state.range(0)), from = std::to_string(state.range(1));
  runFrames(state, "config = { frameShift = 256; taps = 16; constrainParts = 2; RinvHistory = 1; RinvHistoryFrom = " +
                       from + "; } input = { wavChan = " + std::to_string(2 * state.range(0)) + "; micChan = " + n +
                       "; refChan = " + n + "; }");
}
BENCHMARK(BM_AecFrameTaps16History)
    ->ArgNames({"mics_refs", "RinvHistoryFrom"})
    ->ArgsProduct({{2, 4}, {1, 4, 8}})
    ->Unit(benchmark::kMicrosecond);

// The archives the build ships: "default" is resources/aec/aec.cfg (one microphone, one reference),
// the others its multi-channel ones, each text as it stands (constrainParts as it sets it) and
// with the key forced to 0, the full constraint, for the cost ratios to the default.
const char *const kShipped[] = {"aec", "aec_stereo_1mic", "aec_stereo_2mic", "aec_4ref_4mic"};

std::string shippedText(int which, bool fullConstraint) {
  std::string t;
  FILE *in = fopen((std::string(AECAGC_BENCH_AEC_DIR) + "/" + kShipped[which] + ".cfg").c_str(), "rb");
  if (in == nullptr) return t;
  char buf[4096];
  size_t got;
  while ((got = fread(buf, 1, sizeof buf, in)) > 0) t.append(buf, got);
  fclose(in);
  if (!fullConstraint) return t;
  // the key's own line where the text has one, else the first line of its block "config"
  const size_t at = t.find("\n    constrainParts = ");
  if (at != std::string::npos) {
    const size_t from = t.find("= ", at) + 2;
    t.replace(from, t.find(';', from) - from, "0");
  } else {
    const size_t c = t.find("\nconfig = {\n");
    if (c != std::string::npos) t.insert(c + 12, "    constrainParts = 0;\n");
  }
  return t;
}

void BM_AecShippedArchive(benchmark::State &state) {
  const std::string t = shippedText(static_cast<int>(state.range(0)), state.range(1) != 0);
  if (t.empty()) {
    state.SkipWithError("archive text not found");
    return;
  }
  state.SetLabel(std::string(kShipped[state.range(0)]) + (state.range(1) != 0 ? " full constraint" : ""));
  runFrames(state, t);
}
BENCHMARK(BM_AecShippedArchive)
    ->ArgNames({"archive", "full"})
    ->ArgsProduct({{0, 1, 2, 3}, {0, 1}})
    ->Unit(benchmark::kMicrosecond);

// One bin's inversion of an R x R correlation matrix, the per-bin work of the multi-reference
// path (K = frameShift + 1 of them per adapting frame): a seeded well-conditioned Hermitian
// matrix H = Z Z^H + I in packed form.
void BM_AecRMatrixInvProc(benchmark::State &state) {
  const int R = static_cast<int>(state.range(0));
  std::vector<uint16_t> pair(static_cast<size_t>(R) * R);
  aecPairIndexInit(pair.data(), R);
  std::vector<double> work(static_cast<size_t>(13) * R * R, 0.0);
  aec_rmatrix_inv d{};
  d.R = static_cast<uint16_t>(R);
  d.pairIndex = pair.data();
  for (int i = 0; i < 13; i++) d.mat[i] = work.data() + i * R * R;
  std::vector<kiss_fft_cpx> H(static_cast<size_t>(R) * (R + 1) / 2), out(H.size());
  uint32_t seed = 7;
  auto next = [&seed] {
    seed = seed * 1664525u + 1013904223u;
    return static_cast<float>(static_cast<int32_t>(seed) >> 8) / 8388608.0f;
  };
  std::vector<float> zr(static_cast<size_t>(R) * R), zi(zr.size());
  for (size_t n = 0; n < zr.size(); n++) {
    zr[n] = next();
    zi[n] = next();
  }
  for (int i = 0; i < R; i++)
    for (int j = i; j < R; j++) {
      float re = i == j ? 1.0f : 0.0f, im = 0.0f;
      for (int m = 0; m < R; m++) {  // (Z Z^H)(i,j) = sum_m Z(i,m) conj(Z(j,m))
        re += zr[i * R + m] * zr[j * R + m] + zi[i * R + m] * zi[j * R + m];
        im += zi[i * R + m] * zr[j * R + m] - zr[i * R + m] * zi[j * R + m];
      }
      H[pair[i * R + j]] = {re, im};
    }
  for (auto _ : state) benchmark::DoNotOptimize(aecRMatrixInvProc(H.data(), out.data(), &d));
}
BENCHMARK(BM_AecRMatrixInvProc)->ArgName("R")->Arg(2)->Arg(4);

// A frame's inversion, AEC_RMATRIX_Inverse over the K = 257 bins of 16 ms frames, on the
// regularised estimate of R seeded white-noise references after 20 frames.
void BM_AecRMatrixInverse(benchmark::State &state) {
  const int R = static_cast<int>(state.range(0));
  aec_cfg cfg{};
  aecCfgDefaultInit(&cfg);
  cfg.frameShift = 256;
  cfg.refChan = static_cast<uint16_t>(R);
  cfg.taps = 1;
  cfg.refVadFlag = 0;
  aecCfgDerive(&cfg);
  aec_fft_pair fft{dspFftNew(cfg.fftSize, 0), dspFftNew(cfg.fftSize, 1), nullptr, nullptr};
  cfg.fft = &fft;
  std::vector<uint16_t> pair(static_cast<size_t>(R) * R);
  aecPairIndexInit(pair.data(), R);
  cfg.pairIndex = pair.data();
  std::vector<double> local(AEC_RMATRIX_LocMemSizeGet(&cfg) / 8 + 1), share(AEC_RMATRIX_ShareMemSizeGet(&cfg) / 8 + 1);
  aec_mem_locator loc{reinterpret_cast<uint8_t *>(share.data()), 0, static_cast<uint32_t>(share.size() * 8),
                      reinterpret_cast<uint8_t *>(local.data()), 0, static_cast<uint32_t>(local.size() * 8)};
  aec_rmatrix *m = AEC_RMATRIX_New(&cfg, &loc);
  std::vector<float> refs(static_cast<size_t>(R) * cfg.frameShift), P(cfg.bins, 0.0f);
  uint32_t seed = 3;
  for (int f = 0; f < 20; f++) {
    for (float &x : refs) {
      seed = seed * 1664525u + 1013904223u;
      x = static_cast<float>(static_cast<int32_t>(seed) >> 19);
    }
    AEC_RMATRIX_Update(m, refs.data());
  }
  AEC_RMATRIX_Regularize(m, P.data());
  for (auto _ : state) {
    AEC_RMATRIX_Inverse(m);
    benchmark::DoNotOptimize(m->invValid);
  }
  dspFftDelete(fft.fwd);
  dspFftDelete(fft.inv);
}
BENCHMARK(BM_AecRMatrixInverse)->ArgName("R")->Arg(2)->Arg(4)->Unit(benchmark::kMicrosecond);

}  // namespace
