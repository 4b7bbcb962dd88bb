// Engine: JSON configuration and its result codes, cutting of fed bytes into pipeline blocks,
// start/stop/cancel, the voip switch, the sinks and the log lines.
#include "engine/aec_agc_engine.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "engine/errcode_msg.h"
#include "pipeline/aec_agc.h"
#include "platform/platform_alloc.h"
#include "test_archives.h"
#include "test_temp_dir.h"

namespace {

// Pass-through echo canceller (no reference): both channels of each 128-sample frame reach the
// aec sink byte for byte, so the sink shows exactly which bytes each block carried.
const char kAecPass[] = "input = { wavChan = 2; micChan = 2; refChan = 0; };\nconfig = { frameShift = 128; };\n";
// Processing echo canceller: microphone 0, reference 1, 128 samples; block 4 x 128 = 512 bytes.
// The far-end detector's band must end below the 129 bins of that frame size.
const char kAecProc[] =
    "input = { wavChan = 2; micChan = 1; refChan = 1; };\nconfig = { frameShift = 128; };\n"
    "farend_vad_config = { farendVadBinEnd = 60; };\n";
const char kAgc[] = "param = { frameSize = 160; };\ninput = { wavChan = 2; micNum = 1; refNum = 1; };\n";
const uint32_t kBlock = 512;

struct Sink {
  std::string bytes;  // everything received, in order
  int calls = 0;
  int flagsNotOne = 0;
};

int sinkFn(void *user, int flag, const void *data, int len) {
  Sink *s = static_cast<Sink *>(user);
  s->calls++;
  if (flag != 1) s->flagsNotOne++;
  s->bytes.append(static_cast<const char *>(data), static_cast<size_t>(len));
  return 0;
}

// bytes from..from+n-1 of one endless stream whose byte i is a hash of i
std::string stream(size_t from, size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) s[i] = static_cast<char>(((from + i) * 2654435761u) >> 13);
  return s;
}

std::string json(const std::string &aec, const std::string &agc) {
  return "{\"aecBinPath\": \"" + aec + "\", \"agcBinPath\": \"" + agc + "\"}";
}

struct Engine : ::testing::Test {
  std::string dir = test_temp_dir();
  std::string pass = write_aec_archive(dir, "pass.rbin", kAecPass);
  std::string proc = write_aec_archive(dir, "proc.rbin", kAecProc);
  std::string agc = write_agc_archive(dir, "agc.rbin", kAgc);
  aec_agc_engine *e = nullptr;
  Sink aecOut, voipOut;
  size_t fed = 0;  // bytes of stream() fed so far

  void SetUp() override {
    ASSERT_FALSE(pass.empty());
    ASSERT_FALSE(proc.empty());
    ASSERT_FALSE(agc.empty());
  }
  void TearDown() override {
    testing::internal::CaptureStderr();
    if (e != nullptr) aec_agc_engine_delete(e);
    testing::internal::GetCapturedStderr();
  }
  // an engine of the pass-through echo canceller with the voip path off, both sinks set
  void makePassThrough() {
    int err = 1;
    testing::internal::CaptureStderr();
    e = aec_agc_engine_new(json(pass, agc).c_str(), &err);
    testing::internal::GetCapturedStderr();
    ASSERT_NE(e, nullptr);
    ASSERT_EQ(err, 0);
    ASSERT_EQ(e->block_size, kBlock);
    testing::internal::CaptureStderr();
    ASSERT_EQ(aec_agc_engine_set(e, "{\"voipSwitch\": 0}"), 0);
    testing::internal::GetCapturedStderr();
    ASSERT_EQ(aec_agc_engine_set_aec_sink(e, sinkFn, &aecOut), 0);
    ASSERT_EQ(aec_agc_engine_set_voip_sink(e, sinkFn, &voipOut), 0);
  }
  int feed(size_t n) {
    std::string s = stream(fed, n);
    fed += n;
    return aec_agc_engine_feed(e, s.data(), static_cast<int>(n));
  }
  int quiet(int (*op)(aec_agc_engine *)) {
    testing::internal::CaptureStderr();
    int r = op(e);
    testing::internal::GetCapturedStderr();
    return r;
  }
};

void *failingRealloc(void *, size_t) { return nullptr; }

// Every realloc of the platform allocator fails until platform_hooks_set(nullptr).
void failReallocs() {
  platform_hooks h = platform_hooks_default();
  h.realloc_fn = failingRealloc;
  platform_hooks_set(&h);
}

// Verifies the creation result codes: both keys are looked up before any file is opened, a key
// that is not a string counts as missing, and archives the pipeline cannot use give -9894.
TEST_F(Engine, CreationFailuresGiveTheirCodes) {
  std::string noCfg = write_aec_archive(dir, "no-agc-cfg.rbin", kAecProc);  // no "./agc.cfg.r"
  const std::string fifo = dir + "/fifo.rbin";  // no writer: opening it blocking would wait forever
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    const char *what;
    std::string cfg;
    int code;
  };
  const Case cases[] = {
      {"not JSON", "aecBinPath = x", -9898},
      {"empty object", "{}", -9897},
      {"agc key missing, aec names no file", "{\"aecBinPath\": \"/nonexistent/a.rbin\"}", -9897},
      {"aec key missing", "{\"agcBinPath\": \"" + agc + "\"}", -9897},
      {"aec path is a number", "{\"aecBinPath\": 5, \"agcBinPath\": \"" + agc + "\"}", -9897},
      {"empty aec path", json("", agc), -9896},
      {"aec file missing", json(dir + "/missing.rbin", agc), -9896},
      {"agc file missing", json(proc, dir + "/missing.rbin"), -9896},
      {"aec path names a FIFO", json(fifo, agc), -9896},
      {"agc path names a folder", json(proc, dir), -9896},
      {"agc archive unusable", json(proc, noCfg), -9894},
  };
  for (const Case &c : cases) {
    int err = 0;
    testing::internal::CaptureStdout();
    aec_agc_engine *x = aec_agc_engine_new(c.cfg.c_str(), &err);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(x, nullptr) << c.what;
    EXPECT_EQ(err, c.code) << c.what << ": " << errcode_msg(err);
  }
  int err = 0;
  EXPECT_EQ(aec_agc_engine_new(nullptr, &err), nullptr);
  EXPECT_EQ(err, -9899);
  EXPECT_EQ(aec_agc_engine_new("[", nullptr), nullptr) << "the code may be left out";
  // no pending buffer: -9895, and the engine is freed (the sanitizer build shows no leak)
  failReallocs();
  aec_agc_engine *x = aec_agc_engine_new(json(proc, agc).c_str(), &err);
  platform_hooks_set(nullptr);
  EXPECT_EQ(x, nullptr);
  EXPECT_EQ(err, -9895);
}

// Verifies that keys match in any letter case and that creation logs the block size at DEBUG
// and the version at INFO.
TEST_F(Engine, KeysInAnyCaseAndTheCreationLogLines) {
  std::string cfg = "{\"AECBINPATH\": \"" + proc + "\", \"agcbinpath\": \"" + agc + "\", \"other\": 1}";
  int err = 1;
  testing::internal::CaptureStderr();
  e = aec_agc_engine_new(cfg.c_str(), &err);
  std::string log = testing::internal::GetCapturedStderr();
  ASSERT_NE(e, nullptr) << log;
  EXPECT_EQ(err, 0);
  EXPECT_EQ(e->block_size, kBlock);
  EXPECT_EQ(e->pending.cap, 25600u);
  EXPECT_EQ(e->pending.len, 0u);
  EXPECT_NE(log.find("D/velmira: AEC_AGC_BlockSize: 4, AEC_AGC_FrameSizeGet: 128\n"), std::string::npos) << log;
  EXPECT_NE(log.find("I/velmira: aec_agc new success, aec_agc version: V1.0.5 2020-01-02 16:24:13, block size: 512\n"),
            std::string::npos)
      << log;
}

// Verifies the cutting on 1-byte feeds: every block_size-th feed makes one pipeline call, and
// the blocks carry the fed bytes in order.
TEST_F(Engine, OneByteFeedsMakeOneBlockPerBlockSize) {
  makePassThrough();
  for (uint32_t i = 1; i <= 2 * kBlock + 100; i++) {
    ASSERT_EQ(feed(1), 0);
    ASSERT_EQ(aecOut.calls, static_cast<int>(i / kBlock)) << "after " << i << " bytes";
  }
  EXPECT_EQ(e->pending.len, 100u);
  EXPECT_EQ(aecOut.bytes, stream(0, 2 * kBlock));
  EXPECT_EQ(aecOut.flagsNotOne, 0);
  EXPECT_EQ(voipOut.calls, 0) << "voip path off";
}

// Verifies that exact multiples leave nothing pending, and that a feed above 25600 bytes grows
// the buffer to 1.5 x the bytes then held and processes all whole blocks.
TEST_F(Engine, ExactMultiplesAndLargeFeeds) {
  makePassThrough();
  ASSERT_EQ(feed(3 * kBlock), 0);
  EXPECT_EQ(aecOut.calls, 3);
  EXPECT_EQ(e->pending.len, 0u);
  ASSERT_EQ(feed(1), 0);
  ASSERT_EQ(feed(40000), 0);
  EXPECT_EQ(e->pending.cap, 60001u);  // 1.5 x 40001, rounded down
  EXPECT_EQ(aecOut.calls, 3 + 78);     // 40001 = 78 x 512 + 65
  EXPECT_EQ(e->pending.len, 65u);
  EXPECT_EQ(aecOut.bytes, stream(0, (3 + 78) * kBlock));
  ASSERT_EQ(feed(0), 0);
  EXPECT_EQ(aecOut.calls, 81);
}

// Verifies that start discards a partial block while stop and cancel keep it, so that the next
// feed continues the block begun before; each logs its line with the engine.
TEST_F(Engine, StartDiscardsAndStopKeepsAPartialBlock) {
  makePassThrough();
  char me[32];
  snprintf(me, sizeof me, "%p", static_cast<void *>(e));
  ASSERT_EQ(feed(300), 0);
  testing::internal::CaptureStderr();
  EXPECT_EQ(aec_agc_engine_start(e), 0);
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(log, std::string("I/velmira: start aec_agc engine ") + me + "\n");
  EXPECT_EQ(e->pending.len, 0u);
  size_t afterStart = fed;
  ASSERT_EQ(feed(kBlock), 0);
  EXPECT_EQ(aecOut.bytes, stream(afterStart, kBlock)) << "the 300 bytes before start are gone";

  struct Op {
    int (*fn)(aec_agc_engine *);
    const char *line;
  };
  for (Op op : {Op{aec_agc_engine_stop, "stop"}, Op{aec_agc_engine_cancel, "cancel"}}) {
    aecOut.bytes.clear();
    size_t from = fed;
    ASSERT_EQ(feed(300), 0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(op.fn(e), 0);
    log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(log, std::string("I/velmira: ") + op.line + " aec_agc engine " + me + "\n");
    EXPECT_EQ(e->pending.len, 300u) << op.line;
    ASSERT_EQ(feed(kBlock - 300), 0);
    EXPECT_EQ(aecOut.bytes, stream(from, kBlock)) << op.line << " keeps the partial block";
  }
}

// Verifies that a feed the pending buffer cannot take is reported as -9895 and leaves the held
// bytes in place, so the stream continues with the next feed.
TEST_F(Engine, FailedGrowthIsReportedAndLosesNothingHeld) {
  makePassThrough();
  ASSERT_EQ(feed(100), 0);
  failReallocs();
  std::string big(30000, 'x');
  int r = aec_agc_engine_feed(e, big.data(), static_cast<int>(big.size()));
  platform_hooks_set(nullptr);
  EXPECT_EQ(r, -9895);
  EXPECT_EQ(e->pending.len, 100u);
  EXPECT_EQ(aecOut.calls, 0);
  ASSERT_EQ(feed(kBlock - 100), 0);
  EXPECT_EQ(aecOut.bytes, stream(0, kBlock));
}

// Verifies the voip switch: the low 8 bits of a number, true and false, a quoted value as 0,
// the key in another case; its errors; and its log line. Each step is seen on the voip sink.
TEST_F(Engine, SetSwitchesTheVoipPath) {
  testing::internal::CaptureStderr();
  e = aec_agc_engine_new(json(proc, agc).c_str(), nullptr);
  testing::internal::GetCapturedStderr();
  ASSERT_NE(e, nullptr);
  ASSERT_EQ(aec_agc_engine_set_aec_sink(e, sinkFn, &aecOut), 0);
  ASSERT_EQ(aec_agc_engine_set_voip_sink(e, sinkFn, &voipOut), 0);
  ASSERT_EQ(feed(5 * kBlock), 0);
  EXPECT_EQ(aecOut.calls, 5);
  EXPECT_EQ(voipOut.calls, 4) << "5 x 128 samples complete 4 frames of 160";
  EXPECT_EQ(voipOut.bytes.size(), 4 * 320u);

  struct Case {
    const char *text;
    int code;
    bool on;
  };
  const Case cases[] = {
      {"{\"voipSwitch\": 256}", 0, false}, {"{\"voipSwitch\": true}", 0, true},
      {"{\"voipSwitch\": \"1\"}", 0, false}, {"{\"VOIPSWITCH\": 257}", 0, true},
      {"{\"voipSwitch\": false}", 0, false}, {"{\"voipSwitch\": -1}", 0, true},
      {"{\"other\": 0}", -9897, true}, {"voipSwitch: 0", -9898, true},
  };
  for (const Case &c : cases) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(aec_agc_engine_set(e, c.text), c.code) << c.text;
    testing::internal::GetCapturedStderr();
    int before = voipOut.calls;
    ASSERT_EQ(feed(5 * kBlock), 0);
    EXPECT_EQ(voipOut.calls > before, c.on) << c.text;
  }
  testing::internal::CaptureStderr();
  EXPECT_EQ(aec_agc_engine_set(e, "{\"voipSwitch\": 512}"), 0);
  EXPECT_EQ(aec_agc_engine_set(e, nullptr), -9899);
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(log, "I/velmira: AEC_AGC_VoipSwitch choise: 0\n");

  // a pipeline without a gain controller refuses the switch
  AEC_AGC *both = e->pipeline;
  testing::internal::CaptureStdout();
  e->pipeline = AEC_AGC_New(proc.c_str(), nullptr);
  testing::internal::GetCapturedStdout();
  ASSERT_NE(e->pipeline, nullptr);
  EXPECT_EQ(aec_agc_engine_set(e, "{\"voipSwitch\": 1}"), -9893);
  AEC_AGC_Delete(e->pipeline);
  e->pipeline = both;
}

// Verifies that without sinks the output is dropped, and that the sinks receive flag 1 and their
// own user data.
TEST_F(Engine, SinksReceiveTheirStreams) {
  makePassThrough();
  ASSERT_EQ(aec_agc_engine_set_aec_sink(e, nullptr, nullptr), 0);
  ASSERT_EQ(feed(kBlock), 0);
  EXPECT_EQ(aecOut.calls, 0);
  Sink other;
  ASSERT_EQ(aec_agc_engine_set_aec_sink(e, sinkFn, &other), 0);
  ASSERT_EQ(feed(kBlock), 0);
  EXPECT_EQ(other.calls, 1);
  EXPECT_EQ(other.bytes, stream(kBlock, kBlock));
  EXPECT_EQ(other.flagsNotOne, 0);
}

// Verifies that every operation refuses a null engine, absent bytes and a negative count with
// -9899, and that delete logs its line also for a null engine.
TEST_F(Engine, NullArgumentsAreRefused) {
  EXPECT_EQ(quiet(aec_agc_engine_start), -9899);
  EXPECT_EQ(quiet(aec_agc_engine_stop), -9899);
  EXPECT_EQ(quiet(aec_agc_engine_cancel), -9899);
  EXPECT_EQ(aec_agc_engine_set(nullptr, "{}"), -9899);
  EXPECT_EQ(aec_agc_engine_feed(nullptr, "ab", 2), -9899);
  EXPECT_EQ(aec_agc_engine_set_aec_sink(nullptr, sinkFn, nullptr), -9899);
  EXPECT_EQ(aec_agc_engine_set_voip_sink(nullptr, sinkFn, nullptr), -9899);
  testing::internal::CaptureStderr();
  EXPECT_EQ(aec_agc_engine_delete(nullptr), -9899);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "I/velmira: delete aec_agc engine (nil)\n");
  makePassThrough();
  EXPECT_EQ(aec_agc_engine_feed(e, nullptr, 4), -9899);
  EXPECT_EQ(aec_agc_engine_feed(e, "abcd", -4), -9899);
  EXPECT_EQ(e->pending.len, 0u);
}

}  // namespace
