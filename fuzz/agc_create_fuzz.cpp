// Gain controller creation from a fuzzed archive (or a fuzzed configuration text packed with the
// default archive's detector weights), then frames fed. Sizing gives 0 exactly when creation
// fails, save for detector weights that do not fit (sizing reads the configuration only); a
// created handle accepts whole frames, refuses any other length without calling back, and hands
// each frame's output to the callback as micNum x frameSize samples of the input's sample size.
// Memory plans above kFuzzMemoryMax are skipped.
#include "agc/agc_api.h"
#include "agc/agc_cfg.h"
#include "processor_fuzz.h"
#include "toolkit/rbin.h"

namespace {

std::vector<rbin_entry> g_weights;  // every entry of the default archive but its text
int32_t g_width;                    // the detector's input width in the default archive

struct seen {
  int len, calls;
};

int on_frame(const void *data, int len, void *user) {
  seen *s = static_cast<seen *>(user);
  FUZZ_CHECK(data != nullptr && len == s->len);
  s->calls++;
  return 0;
}

// Inputs of the detector's network: m mel bands times 2 vadContext + 1 stacked frames.
int32_t detector_width(const char *path) {
  AgcCfg cfg;
  AgcCfg *pc = &cfg;
  agc_defaultCfg_init(&pc, 0);
  agcCfgLoad(&cfg, path);
  return cfg.m * (2 * cfg.vadContext + 1);
}

// Whether the archive holds every weight entry of the default archive with the same bytes.
bool default_weights(const std::string &path) {
  rbin *r = rbin_new();
  bool same = r != nullptr && rbin_open(r, path.c_str()) == 0;
  for (const rbin_entry &w : g_weights) {
    if (!same) break;
    const rbin_item *it = rbin_load(r, w.name.data(), static_cast<int32_t>(w.name.size()));
    same = it != nullptr && w.data == std::string(it->data->data, static_cast<size_t>(it->data->len));
  }
  rbin_delete(r);
  return same;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  rbin *r = rbin_new();
  if (r == nullptr || rbin_open(r, AECAGC_FUZZ_ARCHIVE_DIR "/agc_default.rbin") != 0) abort();
  for (rbin_item *it = r->first; it != nullptr; it = it->next) {
    const std::string name(it->name->data, static_cast<size_t>(it->name->len));
    if (name == "./agc.cfg.r") continue;
    rbin_item *loaded = rbin_load(r, name.data(), it->name->len);
    if (loaded == nullptr) abort();
    g_weights.push_back({name, std::string(loaded->data->data, static_cast<size_t>(loaded->data->len))});
  }
  rbin_delete(r);
  g_width = detector_width(AECAGC_FUZZ_ARCHIVE_DIR "/agc_default.rbin");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string path;
  if (!processor_archive(data, size, "./agc.cfg.r", g_weights, &path)) abort();
  const int bytes = AGC_API_MemSizeGet(path.c_str());
  FUZZ_CHECK(bytes >= 0);
  if (bytes > kFuzzMemoryMax) return 0;
  void *h = AGC_API_New(path.c_str(), nullptr, 0);
  // The memory plan comes from the configuration alone; the detector's weights are read and
  // checked against its input width at creation. So creation fails with a non-zero size only
  // for weights other than the defaults, or a width the default weights do not have.
  FUZZ_CHECK(bytes != 0 || h == nullptr);
  if (h == nullptr) {
    FUZZ_CHECK(bytes == 0 || !default_weights(path) || detector_width(path.c_str()) != g_width);
    return 0;
  }
  const int b = AGC_API_Hdr(h) ? 3 : 2;
  const int F = AGC_API_FrameSizeGet(h);
  FUZZ_CHECK(F > 0 && AGC_API_FrameSize(h) == F && AGC_API_BlockSize(h) == AGC_API_WavChan(h) * b);
  seen s{AGC_API_MicNum(h) * F * b, 0};
  AGC_API_ProcFuncRegister(h, on_frame, &s);
  const size_t frameBytes = static_cast<size_t>(F) * AGC_API_BlockSize(h);
  std::vector<uint8_t> frame;
  uint32_t seed = 1;
  for (int k = 0; k < 3; k++) {
    processor_frame(&frame, frameBytes, &seed);
    FUZZ_CHECK(AGC_API_Feed(h, frame.data(), static_cast<uint32_t>(frameBytes)) == 0);
    FUZZ_CHECK(s.calls == k + 1);
  }
  frame.resize(frameBytes + AGC_API_BlockSize(h));
  FUZZ_CHECK(AGC_API_Feed(h, frame.data(), static_cast<uint32_t>(frame.size())) == -1);
  FUZZ_CHECK(s.calls == 3);
  AGC_API_Reset(h);
  FUZZ_CHECK(AGC_API_Feed(h, frame.data(), static_cast<uint32_t>(frameBytes)) == 0 && s.calls == 4);
  AGC_API_Delete(h);
  return 0;
}
