// Handle record and stream threads against a stand-in Java VM: the threads attach once and detach,
// deliver whole chunks through getBufferData and run on threads of their own, make no JNI call
// with an exception pending and leak no local reference; failed lookups end a stream, a throwing
// run does not; refused registrations leave nothing behind; delete is prompt and frees it all.
// Unlike the JVM tests, this one runs under the sanitizers (ThreadSanitizer included).
#include "jni/aec_agc_handle.h"

#include <gtest/gtest.h>

#include <stdarg.h>
#include <stdlib.h>
#include <string.h>

#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engine/errcode_msg.h"
#include "platform/platform_alloc.h"
#include "test_archives.h"
#include "test_temp_dir.h"

namespace {

const int kChunk = AEC_AGC_CHUNK;
const int kBlock = 512;  // one 2-channel frame of 128 samples

// A Java callback object; it also stands for its own class and for the array its getBufferData
// returns, so that every JNI call can find it from the handle it gets.
struct FakeObject {
  bool hasRun = true;
  bool hasGetBufferData = true;
  bool getBufferDataThrows = false;
  bool runThrows = false;
  int arrayLen = kChunk;
  // guarded by the Java side's lock
  std::vector<jbyte> array = std::vector<jbyte>(static_cast<size_t>(kChunk) + 64);
  std::string got;
  int runs = 0;
  int badRuns = 0;  // flag other than 1, length other than a chunk, or another array
  std::set<std::thread::id> threads;
};

// State of the stand-in VM, shared by the stream threads and the test.
struct FakeJava {
  std::mutex mu;
  std::condition_variable changed;
  int attaches = 0;
  int detaches = 0;
  int globalRefs = 0;
  int callsWithPending = 0;  // what -Xcheck:jni reports
  int localsLeft = 0;        // local references not deleted by the time a thread detached
  int maxLocals = 0;
  std::set<std::string> names;
};

FakeJava *g_java = nullptr;
thread_local bool t_attached = false;
thread_local bool t_pending = false;
thread_local int t_locals = 0;

FakeObject *objOf(void *p) { return static_cast<FakeObject *>(p); }

void enter() {
  if (t_pending) {
    std::lock_guard<std::mutex> l(g_java->mu);
    g_java->callsWithPending++;
  }
}

void newLocal() {
  t_locals++;
  std::lock_guard<std::mutex> l(g_java->mu);
  if (t_locals > g_java->maxLocals) g_java->maxLocals = t_locals;
}

JNIEnv *fakeEnv();

jint JNICALL vmGetEnv(JavaVM *, void **penv, jint) {
  if (!t_attached) return JNI_EDETACHED;
  *penv = fakeEnv();
  return JNI_OK;
}

jint JNICALL vmAttach(JavaVM *, void **penv, void *args) {
  t_attached = true;
  *penv = fakeEnv();
  std::lock_guard<std::mutex> l(g_java->mu);
  g_java->attaches++;
  g_java->names.insert(static_cast<JavaVMAttachArgs *>(args)->name);
  return JNI_OK;
}

jint JNICALL vmDetach(JavaVM *) {
  t_attached = false;
  std::lock_guard<std::mutex> l(g_java->mu);
  g_java->detaches++;
  if (t_pending) g_java->callsWithPending++;
  g_java->localsLeft += t_locals;
  g_java->changed.notify_all();
  return JNI_OK;
}

jclass JNICALL envGetObjectClass(JNIEnv *, jobject obj) {
  enter();
  newLocal();
  return reinterpret_cast<jclass>(obj);
}

jmethodID JNICALL envGetMethodID(JNIEnv *, jclass cls, const char *name, const char *sig) {
  enter();
  if (!objOf(cls)->hasRun || strcmp(name, "run") != 0 || strcmp(sig, "(I[BI)I") != 0) {
    t_pending = true;  // NoSuchMethodError
    return nullptr;
  }
  return reinterpret_cast<jmethodID>(1);
}

jmethodID JNICALL envGetStaticMethodID(JNIEnv *, jclass cls, const char *name, const char *sig) {
  enter();
  if (!objOf(cls)->hasGetBufferData || strcmp(name, "getBufferData") != 0 || strcmp(sig, "()[B") != 0) {
    t_pending = true;
    return nullptr;
  }
  return reinterpret_cast<jmethodID>(2);
}

// The C++ wrappers of the variadic calls go through their va_list forms.
jobject JNICALL envCallStaticObjectMethodV(JNIEnv *, jclass cls, jmethodID, va_list) {
  enter();
  if (objOf(cls)->getBufferDataThrows) {
    t_pending = true;
    return nullptr;
  }
  newLocal();
  return reinterpret_cast<jobject>(cls);
}

jsize JNICALL envGetArrayLength(JNIEnv *, jarray arr) {
  enter();
  return objOf(arr)->arrayLen;
}

void JNICALL envSetByteArrayRegion(JNIEnv *, jbyteArray arr, jsize start, jsize len, const jbyte *buf) {
  enter();
  FakeObject *o = objOf(arr);
  std::lock_guard<std::mutex> l(g_java->mu);
  if (start < 0 || len < 0 || start + len > o->arrayLen) {
    t_pending = true;  // ArrayIndexOutOfBoundsException
    return;
  }
  memcpy(o->array.data() + start, buf, static_cast<size_t>(len));
}

jint JNICALL envCallIntMethodV(JNIEnv *, jobject obj, jmethodID, va_list ap) {
  enter();
  jint flag = va_arg(ap, jint);
  jbyteArray arr = va_arg(ap, jbyteArray);
  jint n = va_arg(ap, jint);
  FakeObject *o = objOf(obj);
  {
    std::lock_guard<std::mutex> l(g_java->mu);
    if (flag != 1 || n != kChunk || objOf(arr) != o) o->badRuns++;
    o->got.append(reinterpret_cast<const char *>(o->array.data()), static_cast<size_t>(n));
    o->runs++;
    o->threads.insert(std::this_thread::get_id());
    g_java->changed.notify_all();
  }
  if (o->runThrows) t_pending = true;
  return 0;
}

jboolean JNICALL envExceptionCheck(JNIEnv *) { return t_pending ? JNI_TRUE : JNI_FALSE; }
void JNICALL envExceptionClear(JNIEnv *) { t_pending = false; }
void JNICALL envDeleteLocalRef(JNIEnv *, jobject) { t_locals--; }

jobject JNICALL envNewGlobalRef(JNIEnv *, jobject obj) {
  std::lock_guard<std::mutex> l(g_java->mu);
  g_java->globalRefs++;
  return obj;
}

void JNICALL envDeleteGlobalRef(JNIEnv *, jobject) {
  std::lock_guard<std::mutex> l(g_java->mu);
  g_java->globalRefs--;
}

// Any JNI function not set here is null: calling it crashes the test, which is the point.
JNIEnv *fakeEnv() {
  static JNINativeInterface_ fns = [] {
    JNINativeInterface_ f;
    memset(&f, 0, sizeof f);
    f.GetObjectClass = envGetObjectClass;
    f.GetMethodID = envGetMethodID;
    f.GetStaticMethodID = envGetStaticMethodID;
    f.CallStaticObjectMethodV = envCallStaticObjectMethodV;
    f.GetArrayLength = envGetArrayLength;
    f.SetByteArrayRegion = envSetByteArrayRegion;
    f.CallIntMethodV = envCallIntMethodV;
    f.ExceptionCheck = envExceptionCheck;
    f.ExceptionClear = envExceptionClear;
    f.DeleteLocalRef = envDeleteLocalRef;
    f.NewGlobalRef = envNewGlobalRef;
    f.DeleteGlobalRef = envDeleteGlobalRef;
    return f;
  }();
  static JNIEnv env = [] {
    JNIEnv e;
    e.functions = &fns;
    return e;
  }();
  return &env;
}

JavaVM *fakeVm() {
  static JNIInvokeInterface_ fns = [] {
    JNIInvokeInterface_ f;
    memset(&f, 0, sizeof f);
    f.GetEnv = vmGetEnv;
    f.AttachCurrentThread = vmAttach;
    f.DetachCurrentThread = vmDetach;
    return f;
  }();
  static JavaVM vm = [] {
    JavaVM v;
    v.functions = &fns;
    return v;
  }();
  return &vm;
}

// bytes from..from+n-1 of one endless stream whose byte i is a hash of i
std::string stream(size_t from, size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) s[i] = static_cast<char>(((from + i) * 2654435761u) >> 13);
  return s;
}

struct Handle : ::testing::Test {
  FakeJava java;
  std::string dir = test_temp_dir();
  std::string aec2 = write_aec_archive(dir, "aec.rbin",
                                       "input = { wavChan = 2; micChan = 1; refChan = 1; };\n"
                                       "config = { frameShift = 128; };\n"
                                       "farend_vad_config = { farendVadBinEnd = 60; };\n");
  std::string pass = write_aec_archive(dir, "pass.rbin",
                                       "input = { wavChan = 2; micChan = 2; refChan = 0; };\n"
                                       "config = { frameShift = 128; };\n");
  std::string agc = write_agc_archive(dir, "agc.rbin",
                                      "param = { frameSize = 160; };\ninput = { wavChan = 2; micNum = 1; refNum = 1; };\n");
  aec_agc *h = nullptr;

  void SetUp() override {
    g_java = &java;
    aec_agc_jvm = fakeVm();
    ASSERT_FALSE(aec2.empty() || pass.empty() || agc.empty());
  }
  void TearDown() override {
    if (h != nullptr) quiet([&] { aec_agc_delete(fakeEnv(), h); });
    EXPECT_EQ(java.globalRefs, 0);
    EXPECT_EQ(java.attaches, java.detaches);
    EXPECT_EQ(java.callsWithPending, 0);
    EXPECT_EQ(java.localsLeft, 0);
    EXPECT_LE(java.maxLocals, 2);  // the class and the array of one chunk
    aec_agc_jvm = nullptr;
    g_java = nullptr;
  }
  template <class F> static std::string quiet(F f) {
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    f();
    testing::internal::GetCapturedStdout();
    return testing::internal::GetCapturedStderr();
  }
  void make(const std::string &aec) {
    std::string cfg = "{\"aecBinPath\": \"" + aec + "\", \"agcBinPath\": \"" + agc + "\"}";
    quiet([&] { h = aec_agc_new(cfg.c_str()); });
    ASSERT_NE(h, nullptr);
  }
  void feed(size_t from, int total) {
    for (int done = 0; done < total; done += 1000) {
      std::string b = stream(from + static_cast<size_t>(done), static_cast<size_t>(std::min(1000, total - done)));
      ASSERT_EQ(aec_agc_feed(h, b.data(), static_cast<int>(b.size())), 0);
    }
  }
  bool awaitRuns(FakeObject &o, int n) {
    std::unique_lock<std::mutex> l(java.mu);
    return java.changed.wait_for(l, std::chrono::seconds(20), [&] { return o.runs >= n; });
  }
  bool awaitDetaches(int n) {
    std::unique_lock<std::mutex> l(java.mu);
    return java.changed.wait_for(l, std::chrono::seconds(20), [&] { return java.detaches >= n; });
  }
  int deleteHandle() {
    int r = 0;
    quiet([&] { r = aec_agc_delete(fakeEnv(), h); });
    h = nullptr;
    return r;
  }
};

jobject ref(FakeObject &o) { return reinterpret_cast<jobject>(&o); }

// Verifies that both streams reach their callbacks in 3200-byte chunks, on two threads attached
// under their own names: 250 blocks give 64000 aec bytes and 200 voip frames of 320 bytes.
TEST_F(Handle, StreamsArriveInChunksOnTheirOwnThreads) {
  make(aec2);
  FakeObject aec, voip;
  quiet([&] {
    EXPECT_EQ(aec_agc_set_aec_callback(fakeEnv(), h, ref(aec)), 0);
    EXPECT_EQ(aec_agc_set_voip_callback(fakeEnv(), h, ref(voip)), 0);
  });
  feed(0, 250 * kBlock);
  ASSERT_TRUE(awaitRuns(aec, 20));
  ASSERT_TRUE(awaitRuns(voip, 20));
  EXPECT_EQ(deleteHandle(), 0);
  EXPECT_EQ(aec.runs, 20);
  EXPECT_EQ(voip.runs, 20);
  EXPECT_EQ(aec.badRuns + voip.badRuns, 0);
  ASSERT_EQ(aec.threads.size(), 1u);
  ASSERT_EQ(voip.threads.size(), 1u);
  EXPECT_NE(*aec.threads.begin(), std::this_thread::get_id());
  EXPECT_NE(*voip.threads.begin(), std::this_thread::get_id());
  EXPECT_NE(*aec.threads.begin(), *voip.threads.begin());
  EXPECT_EQ(java.attaches, 2);
  EXPECT_EQ(java.names, (std::set<std::string>{"aec_agc_run", "voip_run"}));
}

// Verifies that stop and cancel drop the bytes the thread has not yet delivered and leave it
// running; the pass-through archive makes the aec stream the input, so every byte is checked.
TEST_F(Handle, StopAndCancelClearTheSpools) {
  make(pass);
  FakeObject aec;
  quiet([&] {
    ASSERT_EQ(aec_agc_set(h, "{\"voipSwitch\": 0}"), 0);  // the pass-through pair has no voip channel
    ASSERT_EQ(aec_agc_set_aec_callback(fakeEnv(), h, ref(aec)), 0);
  });
  size_t pos = 0;
  int (*ops[])(aec_agc *) = {aec_agc_stop, aec_agc_cancel, aec_agc_stop};
  for (int i = 0; i < 3; i++) {
    feed(pos, 5 * kBlock);  // 2560 bytes wait in the spool
    pos += 5 * kBlock;
    quiet([&] { EXPECT_EQ(ops[i](h), 0); });
    feed(pos, 25 * kBlock);
    pos += 25 * kBlock;
    ASSERT_TRUE(awaitRuns(aec, 4 * (i + 1)));
  }
  EXPECT_EQ(deleteHandle(), 0);
  std::string want;
  for (size_t k = 0; k < 3; k++) want += stream(5 * kBlock + k * 30 * kBlock, 4 * kChunk);
  EXPECT_EQ(aec.got, want);
}

// Verifies that a run that throws gets every chunk: the exception is cleared before the next
// chunk's lookups.
TEST_F(Handle, ThrowingRunIsClearedAndTheStreamGoesOn) {
  make(aec2);
  FakeObject aec;
  aec.runThrows = true;
  ASSERT_EQ(aec_agc_set_aec_callback(fakeEnv(), h, ref(aec)), 0);
  std::string log;
  log = quiet([&] {
    feed(0, 250 * kBlock);  // 64000 aec bytes: 20 chunks
    EXPECT_TRUE(awaitRuns(aec, 20));
  });
  EXPECT_EQ(deleteHandle(), 0);
  EXPECT_EQ(aec.runs, 20);
  EXPECT_NE(log.find("E/velmira: run threw an exception; the chunk is dropped\n"), std::string::npos);
}

struct LookupCase {
  const char *name;
  void (*set)(FakeObject &);
  const char *line;
};

// Verifies that each failed lookup ends the stream thread after its one log line, without a call
// of run and with no exception left pending, while the other stream goes on.
TEST_F(Handle, FailedLookupEndsOnlyItsStream) {
  const LookupCase cases[] = {
      {"no run", [](FakeObject &o) { o.hasRun = false; }, "V/velmira: jmid can not find!\n"},
      {"no getBufferData", [](FakeObject &o) { o.hasGetBufferData = false; },
       "V/velmira: ------------GetStaticMethodID getBufferData failed\n"},
      {"getBufferData throws", [](FakeObject &o) { o.getBufferDataThrows = true; },
       "V/velmira: ------------ExceptionCheck ERR_CALL_STATIC_METHOD_FAILED\n"},
      {"short array", [](FakeObject &o) { o.arrayLen = kChunk - 1; },
       "V/velmira: ------------getBufferData gave no array of 3200 bytes\n"},
  };
  for (const LookupCase &c : cases) {
    SCOPED_TRACE(c.name);
    make(aec2);
    FakeObject aec, voip;
    c.set(aec);
    int before = java.detaches;
    std::string log = quiet([&] {
      ASSERT_EQ(aec_agc_set_aec_callback(fakeEnv(), h, ref(aec)), 0);
      ASSERT_EQ(aec_agc_set_voip_callback(fakeEnv(), h, ref(voip)), 0);
      feed(0, 250 * kBlock);
      EXPECT_TRUE(awaitDetaches(before + 1));  // the aec thread ended on its own
      EXPECT_TRUE(awaitRuns(voip, 20));
      EXPECT_EQ(aec_agc_set_aec_callback(fakeEnv(), h, ref(aec)), AECAGC_ERR_CORE_OPERATION);
    });
    EXPECT_NE(log.find(c.line), std::string::npos) << log;
    EXPECT_NE(log.find("V/velmira: aec_agc _run exit\n"), std::string::npos);
    EXPECT_EQ(deleteHandle(), 0);
    EXPECT_EQ(aec.runs, 0);
    EXPECT_EQ(voip.runs, 20);
  }
}

// Verifies that delete ends threads waiting on empty spools (this test hangs if the cancel marker
// does not wake them), in the order of its log lines, and frees everything (the sanitizers check).
TEST_F(Handle, DeleteEndsWaitingThreadsAndFreesAll) {
  make(aec2);
  FakeObject aec, voip;
  std::string log = quiet([&] {
    ASSERT_EQ(aec_agc_set_aec_callback(fakeEnv(), h, ref(aec)), 0);
    ASSERT_EQ(aec_agc_set_voip_callback(fakeEnv(), h, ref(voip)), 0);
    feed(0, 3 * kBlock);  // a part-filled aec spool
  });
  EXPECT_NE(log.find("I/velmira: register and create new thread to process aec data: 0\n"), std::string::npos);
  EXPECT_NE(log.find("I/velmira: register and create new thread to process voip data: 0\n"), std::string::npos);
  log = quiet([&] { EXPECT_EQ(aec_agc_delete(fakeEnv(), h), 0); });
  h = nullptr;
  const char *order[] = {"V/velmira: aec_agc delete: 0x", "V/velmira: aec_agc _run exit\n", "V/velmira: voip _run exit\n",
                         "I/velmira: delete aec_agc engine 0x", "V/velmira: aec_agc delete end\n"};
  size_t at = 0;
  for (const char *line : order) {
    size_t found = log.find(line, at);
    EXPECT_NE(found, std::string::npos) << line << " in\n" << log;
    if (found != std::string::npos) at = found;
  }
  EXPECT_EQ(java.detaches, 2);
  EXPECT_EQ(aec.runs + voip.runs, 0);
}

// Verifies the refusals: a zero handle, a null object and a second registration create nothing,
// and a refused first attempt does not block the real registration.
TEST_F(Handle, RefusedOperationsCreateNothing) {
  FakeObject o;
  EXPECT_EQ(aec_agc_set_aec_callback(fakeEnv(), nullptr, ref(o)), AECAGC_ERR_INPUT_NULL);
  EXPECT_EQ(aec_agc_set_voip_callback(fakeEnv(), nullptr, ref(o)), AECAGC_ERR_INPUT_NULL);
  EXPECT_EQ(aec_agc_delete(fakeEnv(), nullptr), AECAGC_ERR_INPUT_NULL);
  EXPECT_EQ(aec_agc_start(nullptr), AECAGC_ERR_INPUT_NULL);
  EXPECT_EQ(aec_agc_stop(nullptr), AECAGC_ERR_INPUT_NULL);
  EXPECT_EQ(aec_agc_cancel(nullptr), AECAGC_ERR_INPUT_NULL);
  EXPECT_EQ(aec_agc_set(nullptr, "{\"voipSwitch\": 1}"), AECAGC_ERR_INPUT_NULL);
  EXPECT_EQ(aec_agc_feed(nullptr, "x", 1), AECAGC_ERR_INPUT_NULL);
  make(aec2);
  EXPECT_EQ(aec_agc_set_aec_callback(fakeEnv(), h, nullptr), AECAGC_ERR_INPUT_NULL);
  EXPECT_EQ(aec_agc_set_voip_callback(fakeEnv(), h, nullptr), AECAGC_ERR_INPUT_NULL);
  EXPECT_EQ(h->aec_spool, nullptr);
  EXPECT_EQ(h->voip_spool, nullptr);
  EXPECT_EQ(java.globalRefs, 0);
  quiet([&] {
    EXPECT_EQ(aec_agc_set_aec_callback(fakeEnv(), h, ref(o)), 0);
    EXPECT_EQ(aec_agc_set_aec_callback(fakeEnv(), h, ref(o)), AECAGC_ERR_CORE_OPERATION);
  });
  EXPECT_EQ(java.globalRefs, 1);
  EXPECT_EQ(deleteHandle(), 0);
}

void *noCalloc(size_t, size_t) { return nullptr; }
int noThread(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *) { return 11; }  // EAGAIN

void injectNoSpool() {
  platform_hooks h = platform_hooks_default();
  h.calloc_fn = noCalloc;
  platform_hooks_set(&h);
}

void injectNoThread() {
  platform_hooks h = platform_hooks_default();
  h.thread_create_fn = noThread;
  platform_hooks_set(&h);
}

struct FailCase {
  const char *name;
  void (*inject)();
  int code;
};

// Verifies that a registration whose spool or thread cannot be created returns its code and
// leaves nothing behind (no spool, thread, reference or sink), so that a later one succeeds.
TEST_F(Handle, RegistrationThatCannotCreateItsPartsLeavesNothing) {
  const FailCase cases[] = {
      {"no spool", injectNoSpool, AECAGC_ERR_MEMORY},
      {"no thread", injectNoThread, AECAGC_ERR_CORE_OPERATION},
  };
  for (const FailCase &c : cases) {
    SCOPED_TRACE(c.name);
    make(aec2);
    FakeObject aec, voip;
    c.inject();
    EXPECT_EQ(aec_agc_set_aec_callback(fakeEnv(), h, ref(aec)), c.code);
    EXPECT_EQ(aec_agc_set_voip_callback(fakeEnv(), h, ref(voip)), c.code);
    platform_hooks_set(nullptr);
    EXPECT_EQ(h->aec_spool, nullptr);
    EXPECT_EQ(h->voip_spool, nullptr);
    EXPECT_EQ(h->aec_callback, nullptr);
    EXPECT_EQ(h->engine->aec_cb, nullptr);
    EXPECT_EQ(h->engine->voip_cb, nullptr);
    EXPECT_EQ(java.globalRefs, 0);
    quiet([&] {
      EXPECT_EQ(aec_agc_set_aec_callback(fakeEnv(), h, ref(aec)), 0);
      EXPECT_EQ(aec_agc_set_voip_callback(fakeEnv(), h, ref(voip)), 0);
      feed(0, 250 * kBlock);
      EXPECT_TRUE(awaitRuns(aec, 20));
    });
    EXPECT_EQ(deleteHandle(), 0);
  }
}

// Verifies the creation log: a text that is not JSON gives its failure line and no record.
TEST_F(Handle, FailedCreationLogsItsReason) {
  aec_agc *bad = nullptr;
  std::string log = quiet([&] { bad = aec_agc_new("not json"); });
  EXPECT_EQ(bad, nullptr);
  EXPECT_NE(log.find("V/velmira: new aec_agc failed: not json format\n"), std::string::npos) << log;
  log = quiet([&] { bad = aec_agc_new(nullptr); });
  EXPECT_EQ(bad, nullptr);
  EXPECT_NE(log.find("V/velmira: new aec_agc failed: input is NULL\n"), std::string::npos) << log;
}

}  // namespace
