// Tests of the exported gain-controller API: sizing and creation from an archive, caller
// memory, refused configurations, frame length, PCM conversions, far-end flags, channel
// fan-out and delivery through the callback.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "agc/agc_api.h"
#include "agc/agc_core.h"
#include "agc/agc_handle.h"
#include "agc_fixture.h"
#include "counting_alloc.h"
#include "test_temp_dir.h"

namespace {

const uint32_t kF = 160;

struct Sink {
  int calls = 0;
  std::vector<uint8_t> last;
  static int cb(const void *data, int len, void *user) {
    Sink *s = static_cast<Sink *>(user);
    s->calls++;
    s->last.assign(static_cast<const uint8_t *>(data), static_cast<const uint8_t *>(data) + len);
    return 0;
  }
};

// A handle made from a configuration text and a constant speech probability.
struct Api {
  void *h;
  explicit Api(const std::string &cfg, float prob = 0.0f) : h(AGC_API_New(agc_archive_prob(cfg, prob).c_str(), nullptr, 0)) {}
  ~Api() { AGC_API_Delete(h); }
  AgcHandle *rec() const { return static_cast<AgcHandle *>(h); }
};

void put16(std::vector<uint8_t> &pcm, uint32_t index, int v) {
  pcm[2 * index] = static_cast<uint8_t>(v);
  pcm[2 * index + 1] = static_cast<uint8_t>(v >> 8);
}

// 16-bit frame of wavChan channels with the flag channel chan holding 32767 in its first `on`
// sample frames.
std::vector<uint8_t> flagFrame(int wavChan, int chan, uint32_t on) {
  std::vector<uint8_t> pcm(kF * wavChan * 2, 0);
  for (uint32_t j = 0; j < on; j++) put16(pcm, j * wavChan + chan, 32767);
  return pcm;
}

// An empty entry is no configuration at all; a text with one empty section keeps every default.
const char *kDefaults = "param = { }";
const char *kTwoMics = "input = { wavChan = 3; micNum = 2; refNum = 1; }";

}  // namespace

// Verifies the version text and the getters for the defaults and a 24-bit, three-channel setup.
TEST(AgcApi, GettersReportTheConfiguration) {
  EXPECT_STREQ(AGC_API_Version(), "V2.0.6 2020-01-02 16:14:57");
  Api d(kDefaults);
  ASSERT_NE(d.h, nullptr);
  EXPECT_EQ(AGC_API_FrameSize(d.h), 160);
  EXPECT_EQ(AGC_API_FrameSizeGet(d.h), 160);
  EXPECT_EQ(AGC_API_BlockSize(d.h), 4);
  EXPECT_EQ(AGC_API_MicNum(d.h), 1);
  EXPECT_EQ(AGC_API_WavChan(d.h), 2);
  EXPECT_EQ(AGC_API_Hdr(d.h), 0);
  Api w("param = { frameSize = 256; } input = { hdr = 1; wavChan = 3; micNum = 2; }");
  ASSERT_NE(w.h, nullptr);
  EXPECT_EQ(AGC_API_FrameSizeGet(w.h), 256);
  EXPECT_EQ(AGC_API_BlockSize(w.h), 9);
  EXPECT_EQ(AGC_API_MicNum(w.h), 2);
  EXPECT_EQ(AGC_API_Hdr(w.h), 1);
  EXPECT_EQ(w.rec()->cfg->fftSize, 512);
  EXPECT_EQ(w.rec()->inst[1]->FS, 2097151u);
}

// Verifies that an unreadable configuration sizes to 0 with its message and creates nothing,
// and that deleting a null handle is harmless.
TEST(AgcApi, UnreadableArchiveSizesToZero) {
  const std::string path = test_temp_dir() + "/none.bin";
  testing::internal::CaptureStdout();
  EXPECT_EQ(AGC_API_MemSizeGet(path.c_str()), 0);
  EXPECT_EQ(AGC_API_New(path.c_str(), nullptr, 0), nullptr);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find(" get config info fail\r\n"), std::string::npos) << out;
  AGC_API_Delete(nullptr);
}

// Verifies caller memory: too short is refused without touching it; exactly the size hosts the
// whole controller (handle and every instance inside the block); a null pointer with a length
// makes the handle allocate its own block.
TEST(AgcApi, CallerMemoryHostsEverything) {
  const std::string path = agc_archive_prob(kTwoMics, 0.0f);
  const int size = AGC_API_MemSizeGet(path.c_str());
  ASSERT_GT(size, 0);
  std::vector<uint8_t> mem(size, 0x5a);
  EXPECT_EQ(AGC_API_New(path.c_str(), mem.data(), size - 1), nullptr);
  for (uint8_t b : mem) ASSERT_EQ(b, 0x5a);

  void *h = AGC_API_New(path.c_str(), mem.data(), size);
  ASSERT_NE(h, nullptr);
  const uint8_t *lo = mem.data(), *hi = mem.data() + size;
  AgcHandle *r = static_cast<AgcHandle *>(h);
  EXPECT_EQ(r->selfAlloc, 0);
  for (int i = 0; i < 2; i++) {
    const uint8_t *a = reinterpret_cast<const uint8_t *>(r->inst[i]);
    EXPECT_TRUE(a >= lo && a + agcInstMemSizeGet(r->cfg) <= hi) << i;
    EXPECT_EQ(reinterpret_cast<uintptr_t>(a) % 8, 0u);
  }
  Sink s;
  AGC_API_ProcFuncRegister(h, Sink::cb, &s);
  EXPECT_EQ(AGC_API_Feed(h, flagFrame(3, 2, 0).data(), kF * 6), 0);
  EXPECT_EQ(s.calls, 1);
  AGC_API_Delete(h);

  void *own = AGC_API_New(path.c_str(), nullptr, 12345);
  ASSERT_NE(own, nullptr);
  EXPECT_EQ(static_cast<AgcHandle *>(own)->selfAlloc, 1);
  AGC_API_Delete(own);
}

// Verifies that configurations that would divide by zero or index out of bounds are refused
// at creation.
TEST(AgcApi, RefusesUnusableConfigurations) {
  const char *texts[] = {
      "input = { agc_L = 0; }",
      "param = { frameSize = 0; }",
      "param = { uiVadSmoothShortLen = 0; }",
      "param = { uiVadSmoothShortLen = 21; }",
      "param = { uiVadSmoothShortLen = 3; uiVadSmoothLongLen = 600; }",
      "input = { micNum = 0; }",
      "input = { micNum = 3; }",
      "input = { refNum = 3; }",
      "VADParam = { m = 0; }",
  };
  for (const char *t : texts) {
    testing::internal::CaptureStdout();
    Api a(t);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(a.h, nullptr) << t;
    EXPECT_NE(out.find("params error"), std::string::npos) << t;
  }
}

// Verifies that a path the record cannot hold whole is refused rather than cut to another file
// name, while the longest path that fits works.
TEST(AgcApi, RefusesArchivePathLongerThanTheRecord) {
  const std::string arch = agc_archive_prob(kDefaults, 0.0f);
  std::string dir = test_temp_dir();
  while (dir.size() < 140) dir += "/dddddddddddddddddddd";
  std::filesystem::create_directories(dir);
  const std::string tooLong = dir + "/agc.bin";
  std::filesystem::copy_file(arch, tooLong);
  ASSERT_GT(AGC_API_MemSizeGet(tooLong.c_str()), 0);
  testing::internal::CaptureStdout();
  EXPECT_EQ(AGC_API_New(tooLong.c_str(), nullptr, 0), nullptr);
  EXPECT_NE(testing::internal::GetCapturedStdout().find("archive path longer than 127"), std::string::npos);

  std::string fits = test_temp_dir() + "/";
  fits += std::string(127 - fits.size() - 4, 'a') + ".bin";
  ASSERT_EQ(fits.size(), 127u);
  std::filesystem::copy_file(arch, fits);
  void *h = AGC_API_New(fits.c_str(), nullptr, 0);
  EXPECT_NE(h, nullptr);
  AGC_API_Delete(h);
}

// Verifies that a detector without its weights fails the whole creation with the messages.
TEST(AgcApi, MissingWeightsFailCreation) {
  std::vector<rbin_entry> e = agc_weight_entries(112, 0.0f, 0.0f);
  e.erase(e.begin() + 5);  // "./DNN_b2.bin"
  const std::string path = agc_archive(kDefaults, e);
  testing::internal::CaptureStdout();
  EXPECT_EQ(AGC_API_New(path.c_str(), nullptr, 0), nullptr);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("./DNN_b2.bin not found"), std::string::npos) << out;
  EXPECT_NE(out.find("load DNN B fail\r\nVAD alloc fail\n"), std::string::npos) << out;
}

// Verifies the frame length rule: the integer quotient by the block bytes must be F; a wrong
// length changes nothing and delivers nothing.
TEST(AgcApi, FeedNeedsExactlyOneFrame) {
  Api d(kDefaults);
  ASSERT_NE(d.h, nullptr);
  Sink s;
  AGC_API_ProcFuncRegister(d.h, Sink::cb, &s);
  std::vector<uint8_t> pcm(kF * 4 + 8, 0);
  const struct { uint32_t len; int16_t ret; } cases[] = {
      {kF * 4, 0}, {kF * 4 + 3, 0}, {kF * 4 - 1, -1}, {kF * 4 + 4, -1}, {0, -1}};
  int calls = 0;
  for (const auto &k : cases) {
    EXPECT_EQ(AGC_API_Feed(d.h, pcm.data(), k.len), k.ret) << k.len;
    if (k.ret == 0) calls++;
    EXPECT_EQ(s.calls, calls) << k.len;
  }
  EXPECT_EQ(s.last.size(), kF * 2);
}

// Verifies the sample conversions: 16-bit and 24-bit sign handling on input, and on output the
// low bytes of FS y truncated toward zero, which never reach -FS - 1.
TEST(AgcApi, PcmConversions) {
  const struct { uint8_t b[3]; uint32_t bps; float v; } reads[] = {
      {{0xff, 0x7f, 0}, 2, 32767.0f}, {{0x00, 0x80, 0}, 2, -32768.0f}, {{0xff, 0xff, 0}, 2, -1.0f},
      {{0xff, 0xff, 0xff}, 3, -1.0f}, {{0xff, 0xff, 0x7f}, 3, 8388607.0f}, {{0x00, 0x00, 0x80}, 3, -8388608.0f},
      {{0x01, 0x00, 0xf0}, 3, -1048575.0f}};
  for (const auto &k : reads) EXPECT_EQ(agcPcmRead(k.b, k.bps), k.v) << k.v;
  const struct { uint32_t bps; float FS; float y; uint8_t b[3]; } writes[] = {
      {3, 2097151.0f, -0.5f, {0x01, 0x00, 0xf0}}, {3, 2097151.0f, 1.0f, {0xff, 0xff, 0x1f}},
      {3, 2097151.0f, -1.0f, {0x01, 0x00, 0xe0}}, {2, 32767.0f, -1.0f, {0x01, 0x80, 0}},
      {2, 32767.0f, 1.0f, {0xff, 0x7f, 0}}, {2, 32767.0f, -0.99999f, {0x02, 0x80, 0}},
      {2, 32767.0f, 0.5f, {0xff, 0x3f, 0}}};
  for (const auto &k : writes) {
    uint8_t b[3] = {0, 0, 0};
    agcPcmWrite(b, k.bps, k.FS, k.y);
    EXPECT_EQ(std::memcmp(b, k.b, 3), 0) << k.y << " " << k.bps;
  }
}

// Verifies that a 24-bit sample beyond FS (the largest 24-bit value) enters as 1.0 and -1 as
// -1 / FS.
TEST(AgcApi, TwentyFourBitInputIsScaledAndClipped) {
  Api d("input = { hdr = 1; }");
  ASSERT_NE(d.h, nullptr);
  std::vector<uint8_t> pcm(kF * 6, 0);
  pcm[0] = pcm[1] = 0xff;
  pcm[2] = 0x7f;  // frame 0, channel 0: 8388607
  pcm[6] = pcm[7] = pcm[8] = 0xff;  // frame 1, channel 0: -1
  ASSERT_EQ(AGC_API_Feed(d.h, pcm.data(), pcm.size()), 0);
  EXPECT_EQ(d.rec()->micBuf[0][1], -1.0f);
  EXPECT_EQ(d.rec()->inst[0]->prev[0], 1.0f);
  EXPECT_FLOAT_EQ(d.rec()->inst[0]->prev[1], -1.0f / 2097151.0f);
}

// Verifies the far-end flag: set when the flag channel held FS in more than a fifth of the
// frame (32 of 160 sample frames sum to exactly 32.0 and stay clear, 33 set it), set by a
// constant FS, clear for a zero-mean signal; only instances below refNum receive flags.
TEST(AgcApi, FarEndFlagThreshold) {
  Api d(kTwoMics);
  ASSERT_NE(d.h, nullptr);
  const struct { uint32_t on; uint8_t flag; } cases[] = {{0, 0}, {32, 0}, {33, 1}, {160, 1}, {31, 0}};
  for (const auto &k : cases) {
    ASSERT_EQ(AGC_API_Feed(d.h, flagFrame(3, 2, k.on).data(), kF * 6), 0);
    EXPECT_EQ(d.rec()->inst[0]->refVad, k.flag) << k.on;
    EXPECT_EQ(d.rec()->inst[1]->refVad, 0) << k.on;
  }
  std::vector<uint8_t> speech(kF * 6, 0);
  for (uint32_t j = 0; j < kF; j++) put16(speech, j * 3 + 2, static_cast<int>(20000 * std::sin(2 * M_PI * j / 40.0)));
  ASSERT_EQ(AGC_API_Feed(d.h, speech.data(), speech.size()), 0);
  EXPECT_EQ(d.rec()->inst[0]->refVad, 0);

  // 24-bit: the flag channel holds 2097151 while the far end is active.
  Api wide("input = { hdr = 1; }");
  ASSERT_NE(wide.h, nullptr);
  std::vector<uint8_t> w24(kF * 6, 0);
  for (uint32_t j = 0; j < 33; j++) {
    w24[j * 6 + 3] = w24[j * 6 + 4] = 0xff;
    w24[j * 6 + 5] = 0x1f;
  }
  ASSERT_EQ(AGC_API_Feed(wide.h, w24.data(), w24.size()), 0);
  EXPECT_EQ(wide.rec()->inst[0]->refVad, 1);

  Api off("param = { useAecRefvadFlag = 0; }");
  ASSERT_NE(off.h, nullptr);
  ASSERT_EQ(AGC_API_Feed(off.h, flagFrame(2, 1, 160).data(), kF * 4), 0);
  EXPECT_EQ(off.rec()->inst[0]->refVad, 0);
}

// Verifies the channel fan-out end to end: two microphones with different tones come back
// interleaved in their own slots, one frame late, within 0.5 % plus one step of truncation
// (gain held at 0 dB, noise reducer and low-pass off).
TEST(AgcApi, ChannelsComeBackDelayedAndInterleaved) {
  Api d("param = { nrSupport = 0; lowPassFilterFlag = 0; } input = { wavChan = 3; micNum = 2; refNum = 1; }");
  ASSERT_NE(d.h, nullptr);
  Sink s;
  AGC_API_ProcFuncRegister(d.h, Sink::cb, &s);
  auto tone = [](int ch, uint32_t n) {
    return static_cast<int>(std::lround((ch == 0 ? 1500.0 : -800.0) * std::sin(2 * M_PI * (ch == 0 ? 300.0 : 1100.0) * n / 16000.0)));
  };
  for (uint32_t f = 0; f < 6; f++) {
    std::vector<uint8_t> pcm(kF * 6, 0);
    for (uint32_t j = 0; j < kF; j++)
      for (int ch = 0; ch < 2; ch++) put16(pcm, j * 3 + ch, tone(ch, f * kF + j));
    ASSERT_EQ(AGC_API_Feed(d.h, pcm.data(), pcm.size()), 0);
    ASSERT_EQ(s.last.size(), kF * 4);
    if (f == 0) continue;
    for (uint32_t j = 0; j < kF; j++)
      for (int ch = 0; ch < 2; ch++) {
        const int16_t got = static_cast<int16_t>(s.last[(j * 2 + ch) * 2] | (s.last[(j * 2 + ch) * 2 + 1] << 8));
        const int want = tone(ch, (f - 1) * kF + j);
        ASSERT_NEAR(got, want, 1 + 0.005 * std::abs(want)) << f << " " << j << " " << ch;
      }
  }
}

// Verifies that frames fed before a callback exists still move every channel's state, that a
// registration later delivers, and that resets keep the gain.
TEST(AgcApi, StateAdvancesWithoutCallback) {
  Api d(kDefaults, 1.0f);
  ASSERT_NE(d.h, nullptr);
  std::vector<uint8_t> pcm(kF * 4, 0);
  for (uint32_t j = 0; j < kF; j++) put16(pcm, j * 2, static_cast<int>(300 * std::sin(2 * M_PI * j / 32.0)));
  for (int n = 0; n < 20; n++) ASSERT_EQ(AGC_API_Feed(d.h, pcm.data(), pcm.size()), 0);
  const AgcInst *a = d.rec()->inst[0];
  EXPECT_GT(a->gainDb, 1.0f);
  EXPECT_EQ(a->hist[19], 1.0f);
  const float G = a->gainDb;
  AGC_API_Reset(d.h);
  AGC_API_Reset(d.h);
  EXPECT_EQ(a->gainDb, G);
  Sink s;
  AGC_API_ProcFuncRegister(d.h, Sink::cb, &s);
  ASSERT_EQ(AGC_API_Feed(d.h, pcm.data(), pcm.size()), 0);
  EXPECT_EQ(s.calls, 1);
  AGC_API_ProcFuncRegister(d.h, nullptr, nullptr);
  ASSERT_EQ(AGC_API_Feed(d.h, pcm.data(), pcm.size()), 0);
  EXPECT_EQ(s.calls, 1);
}

// Verifies that every allocation made during creation can fail without a crash or a leak (the
// sanitizer build checks leaks at exit): creation then returns null, or succeeds when what was
// missing was optional (the filterbank's temporaries, or a reader for the offset or scale
// vector, which then stay zero); and that feeding frames allocates nothing.
TEST(AgcApi, AllocationFailuresAndAllocationFreeFeed) {
  const std::string path = agc_archive_prob(kTwoMics, 0.0f);
  counting_alloc_install();
  void *h = AGC_API_New(path.c_str(), nullptr, 0);
  const long total = counting_alloc_calls();
  ASSERT_NE(h, nullptr);
  ASSERT_GT(total, 10);
  AGC_API_Delete(h);
  EXPECT_EQ(counting_alloc_live(), 0);
  for (long n = 1; n <= total; n++) {
    testing::internal::CaptureStdout();
    counting_alloc_reset(n);
    void *k = AGC_API_New(path.c_str(), nullptr, 0);
    const std::string out = testing::internal::GetCapturedStdout();
    if (k != nullptr) {
      const bool optional = out.find("vadHInit malloc fail") != std::string::npos ||
                            out.find("rbin create fail") != std::string::npos || out.find("read failed") != std::string::npos;
      EXPECT_TRUE(optional) << n << ": " << out;
    }
    AGC_API_Delete(k);
    EXPECT_EQ(counting_alloc_live(), 0) << n;
  }

  AgcCfg before;
  AgcCfg *cfg = &before;
  counting_alloc_reset(1);
  agc_defaultCfg_init(&cfg, 1);  // the record's allocation fails: null stored, nothing filled
  EXPECT_EQ(cfg, nullptr);

  counting_alloc_reset(0);
  {
    Api d(kTwoMics, 1.0f);
    ASSERT_NE(d.h, nullptr);
    Sink s;
    AGC_API_ProcFuncRegister(d.h, Sink::cb, &s);
    std::vector<uint8_t> pcm = flagFrame(3, 2, 50);
    for (uint32_t j = 0; j < kF; j++) put16(pcm, j * 3, static_cast<int>(3000 * std::sin(j / 5.0)));
    s.last.reserve(kF * 4);
    counting_alloc_reset(0);
    for (int n = 0; n < 10; n++) ASSERT_EQ(AGC_API_Feed(d.h, pcm.data(), pcm.size()), 0);
    AGC_API_Reset(d.h);
    EXPECT_EQ(counting_alloc_calls(), 0);
    EXPECT_EQ(s.calls, 10);
  }
  counting_alloc_remove();
}
