// Outward face of the echo canceller: sizing, creation in a caller's or its own block, the feed
// and its pass-through modes, per-channel pops, bad arguments and refused configurations.
#include "aec/aec_api.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "aec/aec_cfg.h"
#include "aec/aec_core.h"
#include "aec/aec_mem.h"
#include "aec/aec_rmatrix.h"
#include "aec/aec_vad.h"
#include "aec_test_fixture.h"
#include "counting_alloc.h"

namespace {

const std::string kSmall = "config = { frameShift = 128; taps = 2; }\nfarend_vad_config = { farendVadBinEnd = 96; }\n";

std::vector<uint8_t> noisePcm(AecNoise &noise, size_t samples, int b, float amp) {
  std::vector<uint8_t> out(samples * b);
  for (size_t i = 0; i < samples; i++) {
    const uint32_t v = static_cast<uint32_t>(static_cast<int32_t>(amp * noise.next()));
    for (int k = 0; k < b; k++) out[i * b + k] = static_cast<uint8_t>(v >> (8 * k));
  }
  return out;
}

// Verifies that without references and with every channel a microphone each frame reaches the
// callback byte for byte with the byte count fed.
TEST(AecApi, PassThroughOfAllChannelsIsByteForByte) {
  aec_api *api = AEC_API_New(aecArchive("input = { refChan = 0; micChan = 2; wavChan = 2; }").c_str());
  ASSERT_NE(api, nullptr);
  EXPECT_EQ(api->core, nullptr);
  EXPECT_EQ(api->floatIn, nullptr);
  CallbackLog log;
  AEC_API_ProcFuncRegister(api, logCallback, &log);
  AecNoise noise(7);
  const std::vector<uint8_t> pcm = noisePcm(noise, 512 * 2, 2, 30000);
  ASSERT_EQ(aecApiChannDataPartition(api, pcm.data(), static_cast<int>(pcm.size())), 0);
  EXPECT_EQ(log.calls, 1);
  EXPECT_EQ(log.lastLen, static_cast<int>(pcm.size()));
  EXPECT_EQ(log.lastBps, 2);
  EXPECT_EQ(log.last, pcm);
  AEC_API_Delete(api);
}

// Verifies that without references the first micChan samples of every sample frame reach the
// callback, for 16-bit and 3-byte samples and for a frame size no transform could have (160
// samples, 10 ms at 16 kHz): a pass-through runs no transform, so sizing and creation agree.
TEST(AecApi, PassThroughKeepsTheMicrophoneChannels) {
  struct Case {
    const char *text;
    int W, M, b, S;
  } cases[] = {
      {"input = { refChan = 0; micChan = 1; wavChan = 8; }", 8, 1, 2, 512},
      {"input = { refChan = 0; micChan = 2; wavChan = 3; hdr = 1; }", 3, 2, 3, 512},
      {"input = { refChan = 0; micChan = 1; wavChan = 2; } config = { frameShift = 160; }", 2, 1, 2, 160},
  };
  for (const Case &k : cases) {
    const std::string path = aecArchive(k.text);
    EXPECT_NE(AEC_API_MemSizeGet(path.c_str()), 0u) << k.text;
    aec_api *api = AEC_API_New(path.c_str());
    ASSERT_NE(api, nullptr) << k.text;
    CallbackLog log;
    AEC_API_ProcFuncRegister(api, logCallback, &log);
    AecNoise noise(9);
    const std::vector<uint8_t> pcm = noisePcm(noise, k.S * k.W, k.b, 1.0e6f);
    ASSERT_EQ(aecApiChannDataPartition(api, pcm.data(), static_cast<int>(pcm.size())), 0);
    ASSERT_EQ(log.lastLen, k.S * k.M * k.b) << k.text;  // 1024 bytes for 512 samples of one 16-bit channel
    for (int n = 0; n < k.S; n++)
      ASSERT_EQ(0, memcmp(log.last.data() + n * k.M * k.b, pcm.data() + n * k.W * k.b, k.M * k.b)) << n;
    AEC_API_Delete(api);
  }
}

// Verifies that a feed of anything but exactly one frame is refused with -1, calls no callback
// and changes no state, with and without references.
TEST(AecApi, FeedRefusesAnythingButOneFrame) {
  for (const char *text : {"input = { wavChan = 2; }", "input = { wavChan = 2; refChan = 0; micChan = 1; }"}) {
    aec_api *api = AEC_API_New(aecArchive(kSmall + text).c_str());
    ASSERT_NE(api, nullptr) << text;
    CallbackLog log;
    AEC_API_ProcFuncRegister(api, logCallback, &log);
    const int frame = 128 * AEC_API_BlockSize(api);
    std::vector<uint8_t> pcm(3 * frame, 0);
    for (int count : {0, -frame, 1, frame - 1, frame - 4, frame + 4, 2 * frame, 3 * frame})
      EXPECT_EQ(aecApiChannDataPartition(api, pcm.data(), count), -1) << text << " " << count;
    EXPECT_EQ(aecApiChannDataPartition(api, nullptr, frame), -1);
    EXPECT_EQ(aecApiChannDataPartition(nullptr, pcm.data(), frame), -1);
    EXPECT_EQ(log.calls, 0) << text;
    EXPECT_EQ(api->inputHalf, 0) << text;
    if (api->core != nullptr) {
      EXPECT_EQ(api->core->frameCount, 0);
    }
    EXPECT_EQ(aecApiChannDataPartition(api, pcm.data(), frame), 0);
    EXPECT_EQ(log.calls, 1) << text;
    AEC_API_Delete(api);
  }
}

// Verifies that a caller block of exactly AEC_API_MemSizeGet bytes works at every alignment and
// that the instance writes nothing outside it, and that a block one byte short of local + share
// is refused with "memory size is too small".
TEST(AecApi, CallerBlockOfTheComputedSizeAtAnyAlignment) {
  const std::string path = aecArchive(kSmall + "input = { wavChan = 2; }\nswitch = { aecPostFlag = 1; }");
  const uint32_t L = AEC_API_LocMemSizeGet(path.c_str()), H = AEC_API_ShareMemSizeGet(path.c_str());
  const uint32_t total = AEC_API_MemSizeGet(path.c_str());
  ASSERT_EQ(total, L + H + 8);
  for (int off = 0; off < 8; off++) {
    std::vector<uint8_t> buf(total + 64, 0x5A);
    uint8_t *mem = buf.data() + 16 + off;
    aec_api *api = AEC_API_SetMem_new(path.c_str(), mem, total);
    ASSERT_NE(api, nullptr) << off;
    EXPECT_EQ(api->ownedBlock, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(api) % 8, 0u);
    CallbackLog log;
    AEC_API_ProcFuncRegister(api, logCallback, &log);
    AecNoise noise(3);
    for (int t = 0; t < 3; t++) {
      const std::vector<uint8_t> pcm = noisePcm(noise, 128 * 2, 2, 8000);
      ASSERT_EQ(aecApiChannDataPartition(api, pcm.data(), static_cast<int>(pcm.size())), 0);
    }
    EXPECT_EQ(log.calls, 3);
    AEC_API_Delete(api);
    for (int i = 0; i < 16 + off; i++) ASSERT_EQ(buf[i], 0x5A) << off;
    for (size_t i = 16 + off + total; i < buf.size(); i++) ASSERT_EQ(buf[i], 0x5A) << off;
  }
  std::vector<uint8_t> buf(total + 8);
  uint8_t *aligned = buf.data() + ((8 - reinterpret_cast<uintptr_t>(buf.data()) % 8) % 8);
  testing::internal::CaptureStdout();
  EXPECT_EQ(AEC_API_SetMem_new(path.c_str(), aligned, L + H - 1), nullptr);
  EXPECT_EQ(AEC_API_SetMem_new(path.c_str(), aligned + 1, L + H), nullptr);  // 7 bytes go to alignment
  const std::string out = testing::internal::GetCapturedStdout();
  const std::string want = "AEC_API_SetMem_new [553] memory size is too small " + std::to_string(L + H - 1) + "(" +
                           std::to_string(L) + " + " + std::to_string(H) + ")\r\n";
  EXPECT_EQ(out.rfind(want, 0), 0u) << out;
  aec_api *api = AEC_API_SetMem_new(path.c_str(), aligned, L + H);
  EXPECT_NE(api, nullptr);
  AEC_API_Delete(api);
}

// Verifies that without a caller block the instance allocates its own, which delete frees (the
// leak checker of the sanitizer build sees any that stays).
TEST(AecApi, OwnBlockIsAllocatedAndFreed) {
  const std::string path = aecArchive(kSmall + "input = { wavChan = 2; }");
  for (aec_api *api : {AEC_API_New(path.c_str()), AEC_API_SetMem_new(path.c_str(), nullptr, 0)}) {
    ASSERT_NE(api, nullptr);
    EXPECT_NE(api->ownedBlock, nullptr);
    EXPECT_NE(api->cfg->fft, nullptr);
    AEC_API_Delete(api);
  }
}

// Verifies the getters and the version text on the default configuration (archive without the
// entry): 8 channels of 16-bit samples, one microphone, frames of 512, and the callback's
// 1024 bytes per frame with 2 bytes per sample.
TEST(AecApi, DefaultConfigurationFrame) {
  aec_api *api = AEC_API_New(aecArchiveWithoutEntry().c_str());
  ASSERT_NE(api, nullptr);
  EXPECT_EQ(AEC_API_FrameSizeGet(api), 512);
  EXPECT_EQ(AEC_API_BlockSize(api), 16);
  EXPECT_EQ(AEC_API_MicNum(api), 1);
  EXPECT_EQ(AEC_API_WavChan(api), 8);
  EXPECT_EQ(AEC_API_Hdr(api), 0);
  EXPECT_EQ(api->cfg->fftSize, 1024);
  EXPECT_STREQ(AEC_API_Version(), "V4.0.6 2020-01-02 16:07:28");
  CallbackLog log;
  AEC_API_ProcFuncRegister(api, logCallback, &log);
  std::vector<uint8_t> pcm(512 * 16, 0);
  ASSERT_EQ(aecApiChannDataPartition(api, pcm.data(), static_cast<int>(pcm.size())), 0);
  EXPECT_EQ(log.lastLen, 1024);
  EXPECT_EQ(log.lastBps, 2);
  AEC_API_Delete(api);
}

// Verifies that the callback's byte count is the whole processed frame also when it does not fit
// 16 bits: 64 microphones of 512 16-bit samples are 65536 bytes.
TEST(AecApi, CallbackCountIsTheWholeFrame) {
  aec_api *api = AEC_API_New(
      aecArchive("config = { taps = 1; }\ninput = { wavChan = 65; micChan = 64; }\nswitch = { voipMask = 0; }").c_str());
  ASSERT_NE(api, nullptr);
  CallbackLog log;
  AEC_API_ProcFuncRegister(api, logCallback, &log);
  std::vector<uint8_t> pcm(512 * 65 * 2, 0);
  ASSERT_EQ(aecApiChannDataPartition(api, pcm.data(), static_cast<int>(pcm.size())), 0);
  EXPECT_EQ(log.lastLen, 64 * 512 * 2);
  AEC_API_Delete(api);
}

// Verifies that the default reference is the last of the 8 channels: noise there activates the
// reference detector, noise on channel 6 does not.
TEST(AecApi, DefaultReferenceIsTheLastChannel) {
  for (int ch : {6, 7}) {
    aec_api *api = AEC_API_New(aecArchiveWithoutEntry().c_str());
    ASSERT_NE(api, nullptr);
    std::vector<std::vector<int32_t>> chans(8, std::vector<int32_t>(512, 0));
    AecNoise noise(4);
    for (auto &v : chans[ch]) v = static_cast<int32_t>(8000 * noise.next());
    const std::vector<uint8_t> pcm = aecInterleave(chans, 2);
    ASSERT_EQ(aecApiChannDataPartition(api, pcm.data(), static_cast<int>(pcm.size())), 0);
    EXPECT_EQ(api->core->rmatrix->refActive, ch == 7 ? 1 : 0) << ch;
    AEC_API_Delete(api);
  }
}

// Verifies that a frame fetched by the callback and again by every pop that reads the adaptive
// filter (types 2, 3 and 4 without a voice-call chain) gives the same samples each time: the
// de-emphasis runs once per frame.
TEST(AecApi, FrameFetchedTwiceGivesTheSameSamples) {
  aec_api *api = AEC_API_New(aecArchive(kSmall + "input = { wavChan = 2; }\nswitch = { voipMask = 0; }").c_str());
  ASSERT_NE(api, nullptr);
  CallbackLog log;
  AEC_API_ProcFuncRegister(api, logCallback, &log);
  AecNoise noise(8);
  for (int t = 0; t < 3; t++) {
    const std::vector<uint8_t> pcm = noisePcm(noise, 128 * 2, 2, 8000);
    ASSERT_EQ(aecApiChannDataPartition(api, pcm.data(), static_cast<int>(pcm.size())), 0);
    std::vector<uint8_t> t2(128 * 2), t3(128 * 2), t4(2 * 128 * 2);
    ASSERT_EQ(AEC_API_ChanDataPop(api, t2.data(), 0, 2), 0);
    ASSERT_EQ(AEC_API_ChanDataPop(api, t3.data(), 0, 3), 0);
    ASSERT_EQ(AEC_API_ChanDataPop(api, t4.data(), 0, 4), 0);
    EXPECT_EQ(t2, log.last) << t;
    EXPECT_EQ(t3, log.last) << t;
    for (int n = 0; n < 128; n++) {
      ASSERT_EQ(aecSampleAt(t4.data(), 2 * n, 2), aecSampleAt(log.last.data(), n, 2)) << n;
      ASSERT_EQ(aecSampleAt(t4.data(), 2 * n + 1, 2), 0) << n;  // no detector: marker 0
    }
  }
  AEC_API_Delete(api);
}

// Verifies that bad arguments are rejected with their fixed diagnostic and change nothing.
TEST(AecApi, BadArgumentsAreRejectedWithTheirNumbers) {
  aec_api *api = AEC_API_New(aecArchive(kSmall + "input = { wavChan = 2; }").c_str());
  ASSERT_NE(api, nullptr);
  uint8_t out[2 * 128 * 2];
  uint8_t flag = 0;
  struct Case {
    const char *line;
    std::function<int()> call;
    int want;
  } cases[] = {
      {"AEC_API_LocMemSizeGet [425] params error\r\n", [] { return static_cast<int>(AEC_API_LocMemSizeGet(nullptr)); }, 0},
      {"AEC_API_ShareMemSizeGet [461] params error\r\n", [] { return static_cast<int>(AEC_API_ShareMemSizeGet(nullptr)); }, 0},
      {"AEC_API_LocMemSizeGet [425] params error\r\n", [] { return static_cast<int>(AEC_API_MemSizeGet(nullptr)); }, 0},
      {"AEC_API_SetMem_new [532] params error\r\n", [] { return AEC_API_SetMem_new(nullptr, nullptr, 0) != nullptr; }, 0},
      {"AEC_API_New [666] params error\r\n", [] { return AEC_API_New(nullptr) != nullptr; }, 0},
      {"AEC_API_ProcFuncRegister [885] params error\r\n", [] { AEC_API_ProcFuncRegister(nullptr, logCallback, nullptr); return 0; }, 0},
      {"AEC_API_ProcFuncRegister [885] params error\r\n", [api] { AEC_API_ProcFuncRegister(api, nullptr, nullptr); return api->callback != nullptr; }, 0},
      {"AEC_API_ChanDataPop [916] params error\r\n", [api, &out] { return AEC_API_ChanDataPop(api, out, 1, 2); }, -1},
      {"AEC_API_ChanDataPop [916] params error\r\n", [api, &out] { return AEC_API_ChanDataPop(api, out, -1, 2); }, -1},
      {"AEC_API_VadPop [970] params error\r\n", [api, &flag] { return AEC_API_VadPop(api, &flag, 1); }, -1},
      {"AEC_API_Delete [1037] params error\r\n", [] { AEC_API_Delete(nullptr); return 0; }, 0},
  };
  for (const Case &k : cases) {
    testing::internal::CaptureStdout();
    const int got = k.call();
    const std::string line = testing::internal::GetCapturedStdout();
    EXPECT_EQ(got, k.want) << k.line;
    EXPECT_EQ(line, k.line);
  }
  EXPECT_EQ(AEC_API_FrameSizeGet(nullptr), 0);
  EXPECT_EQ(AEC_API_MicNum(nullptr), 0);
  AEC_API_Reset(nullptr);
  AEC_API_Reset(api);
  AEC_API_Reset(api);  // a second reset does no harm
  std::vector<uint8_t> pcm(128 * 4, 0);
  EXPECT_EQ(aecApiChannDataPartition(api, pcm.data(), static_cast<int>(pcm.size())), 0);
  AEC_API_Delete(api);
}

// Verifies that configurations that would run out of bounds size to 0 and create nothing, each
// with its diagnostic.
TEST(AecApi, RefusedConfigurationsGiveNoInstance) {
  const char *texts[] = {
      "config = { frameShift = 160; }",
      "input = { micChan = 0; }",
      "farend_vad_config = { farendVadBinEnd = 513; }",
      "nr_config = { nrMcraL = 0; }",
      "input = { wavChan = 2; refChan = 3; }",
  };
  for (const char *text : texts) {
    const std::string path = aecArchive(text);
    testing::internal::CaptureStdout();
    EXPECT_EQ(AEC_API_MemSizeGet(path.c_str()), 0u) << text;
    EXPECT_EQ(AEC_API_ShareMemSizeGet(path.c_str()), 0u) << text;
    EXPECT_EQ(AEC_API_New(path.c_str()), nullptr) << text;
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("AEC_API_LocMemSizeGet ["), std::string::npos) << text;
    EXPECT_NE(out.find("AEC_API_SetMem_new ["), std::string::npos) << text;
    EXPECT_NE(out.find("AEC_API_New [673] fail\r\n"), std::string::npos) << text;
  }
}

// Verifies the two-channel voice-call frame of type 4: channel 0 the type-3 samples, channel 1
// the far-end marker (32767, or the bytes FF FF 1F for 3-byte samples) while the detector's
// flag is set; and that types 0 and 5 write nothing.
TEST(AecApi, VoiceCallPairCarriesTheFarEndMarker) {
  for (int hdr = 0; hdr <= 1; hdr++) {
    aec_api *api = AEC_API_New(aecArchive(kSmall + "input = { wavChan = 2; hdr = " + std::to_string(hdr) + "; }").c_str());
    ASSERT_NE(api, nullptr);
    const int b = hdr ? 3 : 2, S = 128;
    AecNoise noise(5);
    const std::vector<uint8_t> pcm = noisePcm(noise, S * 2, b, hdr ? 400000.0f : 6000.0f);
    ASSERT_EQ(aecApiChannDataPartition(api, pcm.data(), static_cast<int>(pcm.size())), 0);
    std::vector<uint8_t> one(S * b), pair(2 * S * b);
    ASSERT_EQ(AEC_API_ChanDataPop(api, one.data(), 0, 3), 0);
    for (uint8_t flag : {0, 1}) {
      api->core->vad[0]->flag[0] = flag;  // the detector's decision for the frame just processed
      uint8_t popped = 0xEE;
      ASSERT_EQ(AEC_API_VadPop(api, &popped, 0), 0);
      EXPECT_EQ(popped, flag);
      ASSERT_EQ(AEC_API_ChanDataPop(api, pair.data(), 0, 4), 0);
      const int32_t marker = flag ? (hdr ? 2097151 : 32767) : 0;
      for (int n = 0; n < S; n++) {
        ASSERT_EQ(aecSampleAt(pair.data(), 2 * n, b), aecSampleAt(one.data(), n, b)) << hdr << " " << n;
        ASSERT_EQ(aecSampleAt(pair.data(), 2 * n + 1, b), marker) << hdr << " " << n;
      }
    }
    for (int type : {0, 5}) {
      std::vector<uint8_t> untouched(S * b, 0xC3);
      EXPECT_EQ(AEC_API_ChanDataPop(api, untouched.data(), 0, type), 0);
      EXPECT_EQ(untouched, std::vector<uint8_t>(S * b, 0xC3)) << type;
    }
    AEC_API_Delete(api);
  }
}

// Verifies that with a silent reference (the reference detector holding adaptation off) the
// adaptive filter's output is the microphone, for 16-bit samples in the default configuration
// (8 channels, frames of 512) and for 3-byte samples, negative ones included: pre-emphasis and
// de-emphasis cancel up to float rounding, within one step of the output scaling (two for the
// 2^21 full scale of 3-byte samples).
TEST(AecApi, SilentReferenceGivesBackTheMicrophone) {
  const struct Case {
    const char *name;
    std::string archive;
    int W, S, b, frames, tolerance;
    float amp;
    uint32_t seed;
  } cases[] = {
      {"16-bit, defaults", aecArchiveWithoutEntry(), 8, 512, 2, 6, 1, 20000.0f, 99},
      {"3-byte", aecArchive(kSmall + "input = { wavChan = 2; hdr = 1; }"), 2, 128, 3, 4, 2, 2.0e6f, 11},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    aec_api *api = AEC_API_New(k.archive.c_str());
    ASSERT_NE(api, nullptr);
    CallbackLog log;
    AEC_API_ProcFuncRegister(api, logCallback, &log);
    AecNoise noise(k.seed);
    std::vector<std::vector<int32_t>> ch(k.W, std::vector<int32_t>(k.S, 0));
    for (int t = 0; t < k.frames; t++) {
      for (auto &v : ch[0]) v = static_cast<int32_t>(k.amp * noise.next());
      const std::vector<uint8_t> pcm = aecInterleave(ch, k.b);
      ASSERT_EQ(aecApiChannDataPartition(api, pcm.data(), static_cast<int>(pcm.size())), 0);
      ASSERT_EQ(log.lastLen, k.S * k.b);
      for (int n = 0; n < k.S; n++)
        ASSERT_NEAR(aecSampleAt(log.last.data(), n, k.b), ch[0][n], k.tolerance) << "frame " << t << " n " << n;
    }
    AEC_API_Delete(api);
  }
}

// Callback of the pipeline's shape: fetches the voice-call pair into a fixed buffer.
struct PairFetch {
  aec_api *api;
  uint8_t pair[2 * 128 * 2];
  int calls;
};

int fetchPair(const void *, int, void *user, int) {
  PairFetch *p = static_cast<PairFetch *>(user);
  p->calls++;
  return AEC_API_ChanDataPop(p->api, p->pair, 0, 4);
}

// Verifies that feeding, the callback's pops and reset allocate nothing once the instance exists.
TEST(AecApi, FramesAllocateNothing) {
  const std::string path = aecArchive(kSmall + "input = { wavChan = 4; micChan = 2; refChan = 2; }\n"
                                                "switch = { aecPostFlag = 1; voipMask = 3; }");
  counting_alloc_install();
  aec_api *api = AEC_API_New(path.c_str());
  ASSERT_NE(api, nullptr);
  PairFetch p{api, {}, 0};
  AEC_API_ProcFuncRegister(api, fetchPair, &p);
  AecNoise noise(21);
  std::vector<std::vector<uint8_t>> frames;
  for (int f = 0; f < 4; f++) frames.push_back(noisePcm(noise, 128 * 4, 2, 8000));
  uint8_t one[128 * 2];
  counting_alloc_reset(0);
  for (int f = 0; f < 4; f++) aecApiChannDataPartition(api, frames[f].data(), static_cast<int>(frames[f].size()));
  AEC_API_ChanDataPop(api, one, 1, 2);
  AEC_API_Reset(api);
  aecApiChannDataPartition(api, frames[0].data(), static_cast<int>(frames[0].size()));
  EXPECT_EQ(counting_alloc_calls(), 0);
  EXPECT_EQ(p.calls, 5);
  AEC_API_Delete(api);
  EXPECT_EQ(counting_alloc_live(), 0);
  counting_alloc_remove();
}

// Creates an instance from path with the n-th allocation failing (0: none) and returns what it
// printed; *api receives the instance or null.
std::string createFailingAt(const std::string &path, long n, aec_api **api) {
  counting_alloc_reset(n);
  testing::internal::CaptureStdout();
  *api = AEC_API_New(path.c_str());
  return testing::internal::GetCapturedStdout();
}

// Verifies that a failed forward or inverse transform set-up fails the creation with its line,
// and that the set-up already made is released. The line of the forward one also stands for
// the record of the pair; a set-up takes one allocation or more, as its backend needs.
TEST(AecApi, FailedTransformSetUpFailsCreation) {
  const std::string path = aecArchive(kSmall + "input = { wavChan = 2; }");
  counting_alloc_install();
  aec_api *api;
  createFailingAt(path, 0, &api);
  AEC_API_Delete(api);
  const long total = counting_alloc_calls();
  std::vector<std::string> outs;
  for (long n = 1; n <= total; n++) {
    outs.push_back(createFailingAt(path, n, &api));
    AEC_API_Delete(api);
    EXPECT_EQ(counting_alloc_live(), 0) << n;
  }
  counting_alloc_remove();
  struct Case {
    const char *line;
    long steps;
  } cases[] = {{"KISS fft config alloc fail.\n", 2}, {"KISS ifft config alloc fail.\n", 1}};  // at least
  for (const Case &k : cases)
    EXPECT_GE(std::count(outs.begin(), outs.end(),
                         std::string(k.line) + "AEC_API_SetMem_new [616] fail\r\nAEC_API_New [673] fail\r\n"),
              k.steps)
        << k.line;
}

// Verifies that with two references a failed set-up of either complex transform (the paired
// gradient constraint's) fails the creation with its line and releases every set-up made.
TEST(AecApi, FailedComplexTransformSetUpFailsCreation) {
  const std::string path = aecArchive(kSmall + "input = { wavChan = 3; micChan = 1; refChan = 2; }");
  counting_alloc_install();
  aec_api *api;
  createFailingAt(path, 0, &api);
  ASSERT_NE(api, nullptr);
  AEC_API_Delete(api);
  const long total = counting_alloc_calls();
  long failed = 0;
  for (long n = 1; n <= total; n++) {
    failed += createFailingAt(path, n, &api) ==
              "complex fft config alloc fail.\nAEC_API_SetMem_new [616] fail\r\nAEC_API_New [673] fail\r\n";
    AEC_API_Delete(api);
    EXPECT_EQ(counting_alloc_live(), 0) << n;
  }
  counting_alloc_remove();
  EXPECT_GE(failed, 2);  // at least the forward and the inverse state
}

// Verifies that a failure of any allocation during creation (the archive reader's, the
// parser's, the block's, the transform pair's) gives null or a working instance, never a crash,
// and leaves nothing allocated behind.
TEST(AecApi, CreationSurvivesAnAllocationFailureAtEachStep) {
  const std::string path = aecArchive(kSmall + "input = { wavChan = 2; }");
  counting_alloc_install();
  aec_api *api;
  createFailingAt(path, 0, &api);
  const long total = counting_alloc_calls();
  ASSERT_NE(api, nullptr);
  AEC_API_Delete(api);
  ASSERT_GT(total, 2);
  int refused = 0;
  std::string out;
  for (long failAt = 1; failAt <= total; failAt++) {
    out += createFailingAt(path, failAt, &api);
    if (api == nullptr) {
      refused++;
    } else {
      std::vector<uint8_t> pcm(static_cast<size_t>(AEC_API_FrameSizeGet(api)) * AEC_API_BlockSize(api), 0);
      EXPECT_EQ(aecApiChannDataPartition(api, pcm.data(), static_cast<int>(pcm.size())), 0) << failAt;
      AEC_API_Delete(api);
    }
    EXPECT_EQ(counting_alloc_live(), 0) << failAt;
  }
  counting_alloc_remove();
  EXPECT_GE(refused, 2);  // at least the block and the transform pair
  EXPECT_NE(out.find("KISS fft config alloc fail.\n"), std::string::npos);
  EXPECT_NE(out.find("AEC_API_New [673] fail\r\n"), std::string::npos);
}

}  // namespace
