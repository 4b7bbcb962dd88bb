// Echo canceller creation from a fuzzed archive (or a fuzzed configuration text packed into
// one), then frames fed. Sizing gives 0 exactly when creation fails; a created instance accepts
// whole frames, refuses any other length without calling back, and hands each frame's output to
// the callback as micChan x frameShift samples of the input's sample size. Memory plans above
// kFuzzMemoryMax are skipped.
#include "aec/aec_api.h"
#include "aec/aec_cfg.h"
#include "processor_fuzz.h"

namespace {

struct seen {
  int len, bps, calls;
};

int on_frame(const void *data, int len, void *user, int bps) {
  seen *s = static_cast<seen *>(user);
  FUZZ_CHECK(data != nullptr && len == s->len);
  FUZZ_CHECK(bps == s->bps || s->bps == 0);
  s->calls++;
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string path;
  if (!processor_archive(data, size, "./aec.cfg.r", {}, &path)) abort();
  const uint32_t bytes = AEC_API_MemSizeGet(path.c_str());
  if (bytes > kFuzzMemoryMax) return 0;
  aec_api *api = AEC_API_New(path.c_str());
  FUZZ_CHECK((bytes == 0) == (api == nullptr));
  if (api == nullptr) return 0;
  const aec_cfg *cfg = api->cfg;
  const int b = AEC_API_Hdr(api) ? 3 : 2;
  const int S = AEC_API_FrameSizeGet(api);
  FUZZ_CHECK(S == cfg->frameShift && AEC_API_MicNum(api) == cfg->micChan && AEC_API_WavChan(api) == cfg->wavChan);
  FUZZ_CHECK(AEC_API_BlockSize(api) == cfg->wavChan * b);
  // the bytes-per-sample argument is defined for processed frames, not for a pass-through
  seen s{cfg->micChan * S * b, cfg->refChan > 0 ? b : 0, 0};
  AEC_API_ProcFuncRegister(api, on_frame, &s);
  const size_t frameBytes = static_cast<size_t>(S) * AEC_API_BlockSize(api);
  std::vector<uint8_t> frame;
  uint32_t seed = 1;
  for (int k = 0; k < 3; k++) {
    processor_frame(&frame, frameBytes, &seed);
    FUZZ_CHECK(aecApiChannDataPartition(api, frame.data(), static_cast<int>(frameBytes)) == 0);
    FUZZ_CHECK(s.calls == k + 1);
  }
  FUZZ_CHECK(aecApiChannDataPartition(api, frame.data(), static_cast<int>(frameBytes) - AEC_API_BlockSize(api)) == -1);
  FUZZ_CHECK(s.calls == 3);
  AEC_API_Reset(api);
  FUZZ_CHECK(aecApiChannDataPartition(api, frame.data(), static_cast<int>(frameBytes)) == 0 && s.calls == 4);
  AEC_API_Delete(api);
  return 0;
}
