// The engine from fuzzed JSON, then set with fuzzed JSON and a few frames fed. "@/" in the text
// stands for the folder of the build's default archives, so the fuzzer can name real archives.
// Every result code must come from the documented table, creation gives an engine exactly when
// its code is 0, and a fed engine's sinks see frames of the sizes its pipeline announces.
#include <algorithm>
#include <string>

#include "agc/agc_api.h"
#include "engine/aec_agc_engine.h"
#include "engine/errcode_msg.h"
#include "fuzz_support.h"
#include "pipeline/aec_agc.h"

namespace {

std::string g_home;  // folder of the default archives, with its '/'

bool known_code(int code) {
  switch (code) {
    case AECAGC_OK: case AECAGC_ERR_READ_FILE: case AECAGC_ERR_WRITE_FILE: case AECAGC_ERR_INPUT_NULL:
    case AECAGC_ERR_NOT_JSON: case AECAGC_ERR_FIELD_MISSING: case AECAGC_ERR_FILE_MISSING: case AECAGC_ERR_MEMORY:
    case AECAGC_ERR_CORE_NO_INSTANCE: case AECAGC_ERR_CORE_OPERATION: case AECAGC_ERR_CORE_NOT_SUPPORT:
    case AECAGC_ERR_SPEEX_CHANNEL: case AECAGC_ERR_SPEEX_RATE: case AECAGC_ERR_OGG_INIT:
    case AECAGC_ERR_SPEEX_ENCODER_INIT: case AECAGC_ERR_WAKEUP_INDEX:
      return true;
    default:
      return false;
  }
}

std::string expand(const std::string &text) {
  std::string s;
  for (size_t i = 0; i < text.size(); i++) {
    if (text[i] == '@' && i + 1 < text.size() && text[i + 1] == '/') {
      s += g_home;
      i++;
    } else {
      s += text[i];
    }
  }
  return s;
}

struct sink_state {
  int expected, calls;
};

int sink(void *user, int flag, const void *data, int len) {
  sink_state *s = static_cast<sink_state *>(user);
  FUZZ_CHECK(flag == 1 && data != nullptr && len == s->expected);
  s->calls++;
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  g_home = AECAGC_FUZZ_ARCHIVE_DIR "/";
  return 0;
}

// Input: the creation text, a zero byte, the set text, a zero byte, then PCM bytes to feed.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string all(reinterpret_cast<const char *>(data), size);
  const size_t z1 = all.find('\0');
  const std::string cfg = expand(all.substr(0, z1));
  const size_t z2 = z1 == std::string::npos ? z1 : all.find('\0', z1 + 1);
  const std::string set = z1 == std::string::npos ? "" : all.substr(z1 + 1, z2 == std::string::npos ? z2 : z2 - z1 - 1);
  const std::string pcm = z2 == std::string::npos ? "" : all.substr(z2 + 1);

  int code = 12345;
  aec_agc_engine *e = aec_agc_engine_new(cfg.c_str(), &code);
  FUZZ_CHECK(known_code(code));
  FUZZ_CHECK((e != nullptr) == (code == 0));
  if (e == nullptr) return 0;
  FUZZ_CHECK(e->block_size > 0 && e->pipeline != nullptr);
  const int rc = aec_agc_engine_set(e, set.c_str());
  FUZZ_CHECK(known_code(rc));
  AEC_AGC *p = e->pipeline;
  sink_state aec{AEC_AGC_MicNum(p) * AEC_AGC_FrameSizeGet(p) * (AEC_AGC_Hdr(p) ? 3 : 2), 0};
  sink_state voip{-1, 0};
  if (p->agcApi != nullptr) voip.expected = AGC_API_MicNum(p->agcApi) * AGC_API_FrameSizeGet(p->agcApi) * (AGC_API_Hdr(p->agcApi) ? 3 : 2);
  FUZZ_CHECK(aec_agc_engine_set_aec_sink(e, sink, &aec) == 0);
  FUZZ_CHECK(aec_agc_engine_set_voip_sink(e, sink, &voip) == 0);
  FUZZ_CHECK(aec_agc_engine_start(e) == 0);
  // at most four blocks: the pipeline's frames are what the processor targets test at length
  const size_t n = std::min(pcm.size(), static_cast<size_t>(4 * e->block_size));
  FUZZ_CHECK(known_code(aec_agc_engine_feed(e, pcm.data(), static_cast<int>(n))));
  FUZZ_CHECK(aec_agc_engine_stop(e) == 0);
  FUZZ_CHECK(aec_agc_engine_delete(e) == 0);
  return 0;
}
