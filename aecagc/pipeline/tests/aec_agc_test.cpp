// Echo-and-gain pipeline: either processor alone, both with the voip path re-blocking 512-sample
// echo-canceller frames into 160-sample gain-controller frames, the switch, reset, caller memory,
// refused configurations and bad arguments.
#include "pipeline/aec_agc.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <string>
#include <vector>

#include "aec/aec_api.h"
#include "agc/agc_api.h"
#include "counting_alloc.h"
#include "pipeline/frame_queue.h"
#include "test_archives.h"
#include "test_temp_dir.h"

namespace {

// Default echo canceller: 8 channels of 16-bit samples, microphone 0, reference 7, 512 samples.
const char kAecDefault[] = "config = { frameShift = 512; };\n";
// Gain controller for the voip pair: 2 channels (microphone, far-end marker), 160 samples.
const char kAgcDefault[] = "param = { frameSize = 160; };\ninput = { wavChan = 2; micNum = 1; refNum = 1; };\n";

struct Event {
  char stream;  // 'a' echo-cancelled, 'v' gain-controlled
  int len;
};

int onAec(const void *data, int len, void *user) {
  EXPECT_NE(data, nullptr);
  static_cast<std::vector<Event> *>(user)->push_back({'a', len});
  return 0;
}

int onVoip(const void *data, int len, void *user) {
  EXPECT_NE(data, nullptr);
  static_cast<std::vector<Event> *>(user)->push_back({'v', len});
  return 0;
}

// one frame of interleaved 16-bit samples: a tone on every channel, seeded by the frame number
std::vector<int16_t> frame(int samples, int chans, int k) {
  std::vector<int16_t> v(static_cast<size_t>(samples) * chans);
  uint32_t s = 12345u + static_cast<uint32_t>(k);
  for (auto &x : v) {
    s = s * 1664525u + 1013904223u;
    x = static_cast<int16_t>(static_cast<int32_t>(s >> 16) / 8 - 4096);
  }
  return v;
}

// one input frame of the pipeline; 3-byte samples are left silent
int8_t feedFrame(AEC_AGC *p, int k) {
  std::vector<int16_t> f = frame(AEC_AGC_FrameSizeGet(p), AEC_AGC_WavChan(p), k);
  if (AEC_AGC_Hdr(p)) {
    std::vector<uint8_t> silent(static_cast<size_t>(AEC_AGC_FrameSizeGet(p)) * AEC_AGC_BlockSize(p));
    return AEC_AGC_Feed(p, silent.data(), static_cast<int>(silent.size()));
  }
  return AEC_AGC_Feed(p, f.data(), static_cast<int>(f.size() * 2));
}

// the voip frames that followed each aec frame; fails on a voip frame before the first aec frame
std::vector<int> voipCounts(const std::vector<Event> &ev) {
  std::vector<int> counts;
  for (const Event &e : ev) {
    if (e.stream == 'a') {
      counts.push_back(0);
    } else {
      EXPECT_FALSE(counts.empty()) << "voip output before the aec output of its frame";
      if (!counts.empty()) counts.back()++;
    }
  }
  return counts;
}

struct Pipeline : ::testing::Test {
  std::string dir = test_temp_dir();
  std::string aec = write_aec_archive(dir, "aec.rbin", kAecDefault);
  std::string agc = write_agc_archive(dir, "agc.rbin", kAgcDefault);
  std::vector<Event> ev;
  void SetUp() override {
    ASSERT_FALSE(aec.empty());
    ASSERT_FALSE(agc.empty());
  }
};

// Verifies that with both processors each echo-canceller frame gives one aec frame first, then
// the voip frames it completes: 3, 3, 3, 3, 4 for 512 into 160, with the sizes of both streams.
TEST_F(Pipeline, BothGiveAecThenItsVoipFramesThreeThreeThreeThreeFour) {
  AEC_AGC *p = AEC_AGC_New(aec.c_str(), agc.c_str());
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->aecFlag, 1);
  EXPECT_EQ(p->agcFlag, 1);
  EXPECT_EQ(p->voipSwitch, 1);
  EXPECT_EQ(AEC_AGC_FrameSizeGet(p), 512);
  EXPECT_EQ(AEC_AGC_BlockSize(p), 16);
  EXPECT_EQ(AEC_AGC_WavChan(p), 8);
  EXPECT_EQ(AEC_AGC_MicNum(p), 1);
  EXPECT_EQ(AEC_AGC_Hdr(p), 0);
  AEC_AGC_CbFuncRegister(p, onAec, onVoip, &ev);
  for (int k = 0; k < 10; k++) ASSERT_EQ(feedFrame(p, k), 0);
  EXPECT_EQ(voipCounts(ev), (std::vector<int>{3, 3, 3, 3, 4, 3, 3, 3, 3, 4}));
  for (const Event &e : ev) EXPECT_EQ(e.len, e.stream == 'a' ? 512 * 2 : 160 * 2) << e.stream;
  AEC_AGC_Delete(p);
}

// Verifies that a pipeline of the echo canceller alone has no voip path, no queue and refuses the
// switch; only the aec stream flows.
TEST_F(Pipeline, EchoCancellerAloneGivesOnlyTheAecStream) {
  AEC_AGC *p = AEC_AGC_New(aec.c_str(), nullptr);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->voipSwitch, 0);
  EXPECT_EQ(p->frameQueue, nullptr);
  EXPECT_EQ(p->agcApi, nullptr);
  EXPECT_EQ(AEC_AGC_VoipSwitch(p, 1), -1);
  AEC_AGC_CbFuncRegister(p, onAec, onVoip, &ev);
  for (int k = 0; k < 3; k++) ASSERT_EQ(feedFrame(p, k), 0);
  EXPECT_EQ(voipCounts(ev), (std::vector<int>{0, 0, 0}));
  AEC_AGC_Reset(p);
  AEC_AGC_Delete(p);
}

// Verifies that a pipeline of the gain controller alone feeds it directly, reports its frame and
// block sizes and refuses the switch.
TEST_F(Pipeline, GainControllerAloneIsFedDirectly) {
  AEC_AGC *p = AEC_AGC_New(nullptr, agc.c_str());
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(AEC_AGC_FrameSizeGet(p), 160);
  EXPECT_EQ(AEC_AGC_BlockSize(p), 4);
  EXPECT_EQ(AEC_AGC_WavChan(p), 2);
  EXPECT_EQ(AEC_AGC_MicNum(p), 1);
  EXPECT_EQ(AEC_AGC_VoipSwitch(p, 1), -1);
  AEC_AGC_CbFuncRegister(p, onAec, onVoip, &ev);
  for (int k = 0; k < 3; k++) ASSERT_EQ(feedFrame(p, k), 0);
  ASSERT_EQ(ev.size(), 3u);
  for (const Event &e : ev) {
    EXPECT_EQ(e.stream, 'v');
    EXPECT_EQ(e.len, 320);
  }
  AEC_AGC_Reset(p);
  AEC_AGC_Delete(p);
}

// Verifies that with the switch off the aec stream still flows and nothing reaches the gain
// controller, and that switching on again resumes the voip stream; the switch survives reset.
TEST_F(Pipeline, VoipSwitchOffKeepsOnlyTheAecStream) {
  AEC_AGC *p = AEC_AGC_New(aec.c_str(), agc.c_str());
  ASSERT_NE(p, nullptr);
  AEC_AGC_CbFuncRegister(p, onAec, onVoip, &ev);
  EXPECT_EQ(AEC_AGC_VoipSwitch(p, 0), 0);
  AEC_AGC_Reset(p);
  for (int k = 0; k < 3; k++) ASSERT_EQ(feedFrame(p, k), 0);
  EXPECT_EQ(voipCounts(ev), (std::vector<int>{0, 0, 0}));
  EXPECT_EQ(AEC_AGC_VoipSwitch(p, 2), 0);
  EXPECT_EQ(p->voipSwitch, 1);
  ev.clear();
  ASSERT_EQ(feedFrame(p, 3), 0);
  EXPECT_EQ(voipCounts(ev), (std::vector<int>{3}));
  AEC_AGC_Delete(p);
}

// Verifies that a frame whose voip pair the echo canceller cannot give (a pass-through canceller
// without references keeps no processed channel) still reaches the aec stream, reports the
// failed pop and feeds nothing to the gain controller.
TEST_F(Pipeline, FailedVoipPairSkipsOnlyTheVoipPath) {
  std::string pass = write_aec_archive(dir, "pass.rbin",
                                       "input = { wavChan = 2; micChan = 2; refChan = 0; };\n"
                                       "config = { frameShift = 128; };\n");
  testing::internal::CaptureStdout();
  AEC_AGC *p = AEC_AGC_New(pass.c_str(), agc.c_str());
  testing::internal::GetCapturedStdout();
  ASSERT_NE(p, nullptr);
  AEC_AGC_CbFuncRegister(p, onAec, onVoip, &ev);
  testing::internal::CaptureStdout();
  for (int k = 0; k < 3; k++) ASSERT_EQ(feedFrame(p, k), 0);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(voipCounts(ev), (std::vector<int>{0, 0, 0}));
  for (const Event &e : ev) EXPECT_EQ(e.len, 128 * 2 * 2);
  auto count = [&out](const std::string &text) {
    size_t n = 0;
    for (size_t at = out.find(text); at != std::string::npos; at = out.find(text, at + 1)) n++;
    return n;
  };
  EXPECT_EQ(count("aecDataPopProc ["), 3u) << out;
  EXPECT_EQ(count("] iRes=-1\r\n"), 3u) << out;
  AEC_AGC_Delete(p);
}

// Verifies that reset drops the partial gain-controller frame: after four frames 128 samples
// wait in the queue (the fifth frame would give 4), after reset the next frame gives 3.
TEST_F(Pipeline, ResetStartsTheVoipStreamAtTheNextFrame) {
  AEC_AGC *p = AEC_AGC_New(aec.c_str(), agc.c_str());
  ASSERT_NE(p, nullptr);
  AEC_AGC_CbFuncRegister(p, onAec, onVoip, &ev);
  for (int k = 0; k < 4; k++) ASSERT_EQ(feedFrame(p, k), 0);
  EXPECT_EQ(p->frameQueue->remain, 160 - 128);
  AEC_AGC_Reset(p);
  EXPECT_EQ(p->frameQueue->remain, 160);
  ev.clear();
  ASSERT_EQ(feedFrame(p, 4), 0);
  EXPECT_EQ(voipCounts(ev), (std::vector<int>{3}));
  AEC_AGC_Delete(p);
}

// Verifies the caller-block sizes: an 8-byte aligned block needs H + e + g bytes (one less is too
// small), a misaligned one also the bytes up to its first 8-byte boundary; the block stays the
// caller's and the pipeline works in it.
TEST_F(Pipeline, New2PlacesEverythingInTheCallersBlock) {
  uint32_t need = AEC_AGC_MemSizeGet(aec.c_str(), agc.c_str());
  uint32_t H = static_cast<uint32_t>((sizeof(AEC_AGC) + 7) & ~static_cast<size_t>(7));
  uint32_t e = AEC_API_MemSizeGet(aec.c_str());
  uint32_t g = static_cast<uint32_t>(AGC_API_MemSizeGet(agc.c_str()));
  EXPECT_EQ(need, H + 8 + e + g);
  EXPECT_EQ(AEC_AGC_MemSizeGet(aec.c_str(), nullptr), H + 8 + e) << "a null path counts 0";
  uint32_t exact = need - 8;  // H + e + g
  std::vector<uint64_t> store(need / 8 + 2);
  uint8_t *aligned = reinterpret_cast<uint8_t *>(store.data());

  testing::internal::CaptureStdout();
  EXPECT_EQ(AEC_AGC_New2(aec.c_str(), agc.c_str(), aligned, exact - 1), nullptr);
  EXPECT_EQ(AEC_AGC_New2(aec.c_str(), agc.c_str(), aligned + 1, exact), nullptr);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("memory size is too small " + std::to_string(exact - 1)), std::string::npos) << out;

  struct Block {
    uint8_t *mem;
    uint32_t size;
  };
  for (Block b : {Block{aligned, exact}, Block{aligned + 1, need}, Block{aligned + 7, need}}) {
    AEC_AGC *p = AEC_AGC_New2(aec.c_str(), agc.c_str(), b.mem, b.size);
    ASSERT_NE(p, nullptr) << "offset " << (b.mem - aligned) << " size " << b.size;
    EXPECT_EQ(p->memBase, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 8, 0u);
    EXPECT_GE(reinterpret_cast<uint8_t *>(p), b.mem);
    EXPECT_LT(reinterpret_cast<uint8_t *>(p), b.mem + 8);
    ev.clear();
    AEC_AGC_CbFuncRegister(p, onAec, onVoip, &ev);
    ASSERT_EQ(feedFrame(p, 0), 0);
    EXPECT_EQ(voipCounts(ev), (std::vector<int>{3}));
    AEC_AGC_Delete(p);  // frees nothing of the block
  }
  AEC_AGC *own = AEC_AGC_New2(aec.c_str(), agc.c_str(), nullptr, need);
  ASSERT_NE(own, nullptr);
  EXPECT_NE(own->memBase, nullptr);
  AEC_AGC_Delete(own);
}

// Verifies the configurations that construction refuses: archives of different sample widths,
// a gain controller whose input is not the two-channel voip pair, one echo-canceller frame that
// would complete more than 15 gain-controller frames (the push would wait forever for a pop on
// its own thread), and an unusable gain controller archive. 15 frames per push still run.
TEST_F(Pipeline, RefusesConfigurationsThatCannotRun) {
  struct Case {
    const char *what;
    const char *aecCfg;
    const char *agcCfg;
    bool builds;
  };
  const Case cases[] = {
      {"hdr differs", "input = { hdr = 1; };\n", kAgcDefault, false},
      {"both 3-byte", "input = { hdr = 1; };\n", "input = { hdr = 1; };\n", true},
      {"agc of 3 channels", kAecDefault, "input = { wavChan = 3; micNum = 1; refNum = 1; };\n", false},
      {"512 into 34: 15.06 frames", kAecDefault, "param = { frameSize = 34; };\n", false},
      {"512 into 35: up to 15 frames", kAecDefault, "param = { frameSize = 35; };\n", true},
  };
  for (const Case &c : cases) {
    std::string a = write_aec_archive(dir, "case-aec.rbin", c.aecCfg);
    std::string g = write_agc_archive(dir, "case-agc.rbin", c.agcCfg);
    testing::internal::CaptureStdout();
    AEC_AGC *p = AEC_AGC_New(a.c_str(), g.c_str());
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(p != nullptr, c.builds) << c.what;
    if (!c.builds) {
      EXPECT_NE(out.find("AEC_AGC_New ["), std::string::npos) << c.what << ": " << out;
    }
    if (p == nullptr) continue;
    ev.clear();
    AEC_AGC_CbFuncRegister(p, onAec, onVoip, &ev);
    for (int k = 0; k < 3; k++) ASSERT_EQ(feedFrame(p, k), 0) << c.what;  // 512 into 35: 14, 15, 14
    ASSERT_FALSE(ev.empty()) << c.what;
    EXPECT_EQ(ev.front().stream, 'a') << c.what;
    EXPECT_GE(ev.size(), 2u) << c.what << ": the voip path runs";
    AEC_AGC_Delete(p);
  }
  std::string noCfg = write_aec_archive(dir, "no-agc-cfg.rbin", kAecDefault);
  testing::internal::CaptureStdout();
  EXPECT_EQ(AEC_AGC_New(aec.c_str(), noCfg.c_str()), nullptr) << "no \"./agc.cfg.r\" entry";
  testing::internal::GetCapturedStdout();
}

// Verifies that a failure of any allocation during creation (the pipeline's own: block, voip
// pair, queue record, slot table, storage, agc input; and the processors' and the archive
// reader's) gives null with a " fail" line or a pipeline that runs, leaks nothing, and that the
// next attempt succeeds.
TEST_F(Pipeline, EachAllocationFailureFailsCreation) {
  counting_alloc_install();
  AEC_AGC *p = AEC_AGC_New(aec.c_str(), agc.c_str());
  const long steps = counting_alloc_calls();
  ASSERT_NE(p, nullptr);
  const int block = AEC_AGC_BlockSize(p);
  std::vector<uint8_t> pcm(static_cast<size_t>(AEC_AGC_FrameSizeGet(p)) * block, 0);
  AEC_AGC_Delete(p);
  EXPECT_EQ(counting_alloc_live(), 0);
  int refused = 0;
  for (long n = 1; n <= steps; n++) {
    counting_alloc_reset(n);
    testing::internal::CaptureStdout();
    AEC_AGC *q = AEC_AGC_New(aec.c_str(), agc.c_str());
    if (q != nullptr) {
      EXPECT_EQ(AEC_AGC_Feed(q, pcm.data(), static_cast<int>(pcm.size())), 0) << "allocation " << n;
    }
    std::string out = testing::internal::GetCapturedStdout();
    if (q == nullptr) {
      refused++;
      EXPECT_NE(out.find(" fail"), std::string::npos) << "allocation " << n << ": " << out;
    }
    AEC_AGC_Delete(q);
    EXPECT_EQ(counting_alloc_live(), 0) << "allocation " << n;
  }
  counting_alloc_remove();
  EXPECT_GE(refused, 6) << "at least the pipeline's own six";
  p = AEC_AGC_New(aec.c_str(), agc.c_str());
  EXPECT_NE(p, nullptr);
  AEC_AGC_Delete(p);
}

// Verifies the argument checks: each prints its diagnostic and changes nothing.
TEST_F(Pipeline, BadArgumentsAreRefusedWithTheirDiagnostics) {
  AEC_AGC *p = AEC_AGC_New(aec.c_str(), agc.c_str());
  ASSERT_NE(p, nullptr);
  int16_t one[8] = {};
  testing::internal::CaptureStdout();
  EXPECT_EQ(AEC_AGC_Feed(nullptr, one, 16), -1);
  EXPECT_EQ(AEC_AGC_Feed(p, nullptr, 16), -1);
  EXPECT_EQ(AEC_AGC_Feed(p, one, 0), -1);
  EXPECT_EQ(AEC_AGC_New(nullptr, nullptr), nullptr);
  AEC_AGC_CbFuncRegister(nullptr, onAec, onVoip, &ev);
  AEC_AGC_Reset(nullptr);
  AEC_AGC_Delete(nullptr);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("AEC_AGC_Feed ["), std::string::npos);
  EXPECT_NE(out.find("params error ((nil) "), std::string::npos) << out;
  EXPECT_NE(out.find(" 16)\r\n"), std::string::npos) << out;
  EXPECT_NE(out.find(" 0)\r\n"), std::string::npos) << out;
  for (const char *name : {"AEC_AGC_New [", "AEC_AGC_CbFuncRegister [", "AEC_AGC_Reset [", "AEC_AGC_Delete ["}) {
    EXPECT_NE(out.find(name), std::string::npos) << name;
  }
  EXPECT_EQ(AEC_AGC_VoipSwitch(nullptr, 1), -1);
  EXPECT_STREQ(AEC_AGC_Version(), "V1.0.5 2020-01-02 16:24:13");
  AEC_AGC_Delete(p);
}

}  // namespace
