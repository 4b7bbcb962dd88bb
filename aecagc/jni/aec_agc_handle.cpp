// Handle record: the engine behind one Java handle and, per output stream, the spool and the
// thread that carries the stream to its Java callback object in chunks of AEC_AGC_CHUNK bytes.
#include "jni/aec_agc_handle.h"

#include <android/log.h>

#include "engine/errcode_msg.h"
#include "platform/platform_alloc.h"

static const char kTag[] = "velmira";
static const int kSpoolBytes = 96000;  // 30 chunks, 3 s of 16 kHz 16-bit mono: how far Java may lag

JavaVM *aec_agc_jvm = nullptr;

// The per-stream fields of the record, so that both streams share one code path.
struct stream_fields {
  pthread_t *thread;
  int *running;
  blk_spool **spool;
  jobject *callback;
};

static stream_fields aec_fields(aec_agc *h) {
  return {&h->aec_thread, &h->aec_running, &h->aec_spool, &h->aec_callback};
}

static stream_fields voip_fields(aec_agc *h) {
  return {&h->voip_thread, &h->voip_running, &h->voip_spool, &h->voip_callback};
}

// The running flag is cleared by teardown on another thread without the spool's lock; atomic
// access keeps that hand-over well defined (the cancel marker does the waking).
static int is_running(const int *running) { return __atomic_load_n(running, __ATOMIC_ACQUIRE); }
static void set_running(int *running, int v) { __atomic_store_n(running, v, __ATOMIC_RELEASE); }

extern "C" aec_agc *aec_agc_new(const char *cfg) {
  __android_log_print(ANDROID_LOG_VERBOSE, kTag, "%s\n",
                      "\n  aecagc 1.0: echo canceller + gain controller\n"
                      "  streams: aec (recognition), voip (calls)");
  aec_agc *h = static_cast<aec_agc *>(platform_calloc(1, sizeof(aec_agc)));
  if (h == nullptr) return nullptr;
  int err = AECAGC_OK;
  h->engine = aec_agc_engine_new(cfg, &err);
  if (h->engine == nullptr) {
    __android_log_print(ANDROID_LOG_VERBOSE, kTag, "new aec_agc failed: %s\n", errcode_msg(err));
    platform_free(h);
    return nullptr;
  }
  return h;
}

// Stops a registered stream: the thread leaves its wait through the cancel marker and is joined
// before the spool it reads is freed.
static void stop_stream(stream_fields f) {
  if (*f.thread == 0) return;
  set_running(f.running, 0);
  blk_spool_cancel(*f.spool);
  pthread_join(*f.thread, nullptr);
  blk_spool_delete(*f.spool);
  *f.thread = 0;
  *f.spool = nullptr;
}

static void drop_callback(JNIEnv *env, jobject *callback) {
  if (*callback == nullptr) return;
  if (env != nullptr) env->DeleteGlobalRef(*callback);
  *callback = nullptr;
}

// Order: threads first (they use the spools and the references), then the references, and the
// engine last (its sinks point at the spools; nothing feeds during delete).
extern "C" int aec_agc_delete(JNIEnv *env, aec_agc *h) {
  if (h == nullptr) return AECAGC_ERR_INPUT_NULL;
  __android_log_print(ANDROID_LOG_VERBOSE, kTag, "aec_agc delete: %p\n", static_cast<void *>(h));
  stop_stream(aec_fields(h));
  stop_stream(voip_fields(h));
  drop_callback(env, &h->aec_callback);
  drop_callback(env, &h->voip_callback);
  aec_agc_engine_delete(h->engine);
  platform_free(h);
  __android_log_print(ANDROID_LOG_VERBOSE, kTag, "aec_agc delete end\n");
  return AECAGC_OK;
}

static void clear_spools(aec_agc *h) {
  if (h->aec_spool != nullptr) blk_spool_clear(h->aec_spool);
  if (h->voip_spool != nullptr) blk_spool_clear(h->voip_spool);
}

extern "C" int aec_agc_start(aec_agc *h) {
  if (h == nullptr) return AECAGC_ERR_INPUT_NULL;
  __android_log_print(ANDROID_LOG_VERBOSE, kTag, "aec_agc start: %p, aec_spool: %p, voip_spool: %p\n",
                      static_cast<void *>(h), static_cast<void *>(h->aec_spool),
                      static_cast<void *>(h->voip_spool));
  clear_spools(h);
  return aec_agc_engine_start(h->engine);
}

extern "C" int aec_agc_stop(aec_agc *h) {
  if (h == nullptr) return AECAGC_ERR_INPUT_NULL;
  int r = aec_agc_engine_stop(h->engine);
  clear_spools(h);
  return r;
}

extern "C" int aec_agc_cancel(aec_agc *h) {
  if (h == nullptr) return AECAGC_ERR_INPUT_NULL;
  int r = aec_agc_engine_cancel(h->engine);
  clear_spools(h);
  return r;
}

extern "C" int aec_agc_set(aec_agc *h, const char *json) {
  if (h == nullptr) return AECAGC_ERR_INPUT_NULL;
  return aec_agc_engine_set(h->engine, json);
}

extern "C" int aec_agc_feed(aec_agc *h, const void *bytes, int n) {
  if (h == nullptr) return AECAGC_ERR_INPUT_NULL;
  return aec_agc_engine_feed(h->engine, bytes, n);
}

// The host JDK declares AttachCurrentThread with void **, the Android NDK with JNIEnv **.
static jint attach(JavaVM *vm, JNIEnv **env, const char *name) {
  JavaVMAttachArgs args;
  args.version = JNI_VERSION_1_6;
  args.name = const_cast<char *>(name);  // the thread's name in Java
  args.group = nullptr;
#ifdef __ANDROID__
  return vm->AttachCurrentThread(env, &args);
#else
  return vm->AttachCurrentThread(reinterpret_cast<void **>(env), &args);
#endif
}

// Logs a pending exception's line, clears it so that later JNI calls stay legal, and says
// whether there was one.
static bool exception_cleared(JNIEnv *env, const char *line) {
  if (!env->ExceptionCheck()) return false;
  __android_log_print(ANDROID_LOG_VERBOSE, kTag, "%s", line);
  env->ExceptionClear();
  return true;
}

// One chunk to Java: the class and both methods are looked up anew for every chunk, the chunk is
// copied into the array getBufferData returns and passed to run. False ends the stream thread.
static bool deliver(JNIEnv *env, jobject callback, const jbyte *chunk, int n) {
  jclass cls = env->GetObjectClass(callback);
  jmethodID mid = env->GetMethodID(cls, "run", "(I[BI)I");
  if (mid == nullptr) {
    __android_log_print(ANDROID_LOG_VERBOSE, kTag, "jmid can not find!\n");
    env->ExceptionClear();  // NoSuchMethodError
    env->DeleteLocalRef(cls);
    return false;
  }
  jmethodID gbd = env->GetStaticMethodID(cls, "getBufferData", "()[B");
  if (gbd == nullptr) {
    __android_log_print(ANDROID_LOG_VERBOSE, kTag, "------------GetStaticMethodID getBufferData failed\n");
    env->ExceptionClear();
    env->DeleteLocalRef(cls);
    return false;
  }
  if (exception_cleared(env, "------------ExceptionCheck ERR_GET_STATIC_METHOD_FAILED\n")) {
    env->DeleteLocalRef(cls);
    return false;
  }
  jbyteArray arr = static_cast<jbyteArray>(env->CallStaticObjectMethod(cls, gbd));
  if (exception_cleared(env, "------------ExceptionCheck ERR_CALL_STATIC_METHOD_FAILED\n")) {
    env->DeleteLocalRef(cls);
    return false;
  }
  // a missing or short array would make the copy throw or crash the VM: the stream ends instead
  if (arr == nullptr || env->GetArrayLength(arr) < n) {
    __android_log_print(ANDROID_LOG_VERBOSE, kTag, "------------getBufferData gave no array of %d bytes\n", n);
    if (arr != nullptr) env->DeleteLocalRef(arr);
    env->DeleteLocalRef(cls);
    return false;
  }
  env->SetByteArrayRegion(arr, 0, n, chunk);
  env->CallIntMethod(callback, mid, 1, arr, n);  // its result is not used
  // an exception from run is dropped here, so that the next chunk's lookups find no pending one
  if (env->ExceptionCheck()) {
    __android_log_print(ANDROID_LOG_ERROR, kTag, "run threw an exception; the chunk is dropped\n");
    env->ExceptionClear();
  }
  env->DeleteLocalRef(arr);
  env->DeleteLocalRef(cls);
  return true;
}

static void run_stream(stream_fields f, const char *name, const char *exit_line) {
  JavaVM *vm = aec_agc_jvm;
  JNIEnv *env = nullptr;
  bool attached = false;
  jint got = vm != nullptr ? vm->GetEnv(reinterpret_cast<void **>(&env), JNI_VERSION_1_6) : JNI_ERR;
  if (got == JNI_EDETACHED) {
    attached = attach(vm, &env, name) == JNI_OK;
    if (!attached) env = nullptr;
  } else if (got != JNI_OK) {
    env = nullptr;
  }
  if (env == nullptr) {
    __android_log_print(ANDROID_LOG_ERROR, kTag, "%s cannot attach to the Java VM\n", name);
  } else {
    jbyte chunk[AEC_AGC_CHUNK];  // one copy from the spool, one into the Java array
    while (is_running(f.running) == 1) {
      int seen = 0;
      int n = blk_spool_read(*f.spool, chunk, AEC_AGC_CHUNK, &seen);
      if (seen == BLK_SPOOL_CANCEL) break;
      if (n < 1) continue;
      if (!deliver(env, *f.callback, chunk, n)) break;
    }
  }
  if (attached) vm->DetachCurrentThread();
  __android_log_print(ANDROID_LOG_VERBOSE, kTag, "%s", exit_line);
}

extern "C" void *aec_agc_run(void *arg) {
  if (arg == nullptr) return nullptr;
  run_stream(aec_fields(static_cast<aec_agc *>(arg)), "aec_agc_run", "aec_agc _run exit\n");
  return nullptr;
}

extern "C" void *voip_run(void *arg) {
  if (arg == nullptr) return nullptr;
  run_stream(voip_fields(static_cast<aec_agc *>(arg)), "voip_run", "voip _run exit\n");
  return nullptr;
}

typedef int (*set_sink_fn)(aec_agc_engine *e, aec_agc_engine_sink fn, void *user_data);

// h is not null (the callers' check comes first: the stream's fields point into it).

static int register_stream(JNIEnv *env, aec_agc *h, jobject callback, stream_fields f, aec_agc_engine_sink sink,
                          void *(*thread_fn)(void *), set_sink_fn set_sink, const char *line) {
  if (*f.thread != 0) return AECAGC_ERR_CORE_OPERATION;  // once per handle, no unregistration
  if (env == nullptr || callback == nullptr) return AECAGC_ERR_INPUT_NULL;
  blk_spool *spool = blk_spool_new(kSpoolBytes);
  if (spool == nullptr) return AECAGC_ERR_MEMORY;
  jobject ref = env->NewGlobalRef(callback);
  if (ref == nullptr) {
    blk_spool_delete(spool);
    return AECAGC_ERR_MEMORY;
  }
  // everything the thread reads is in place before it starts
  *f.spool = spool;
  *f.callback = ref;
  set_running(f.running, 1);
  if (platform_thread_create(f.thread, nullptr, thread_fn, h) != 0) {
    *f.thread = 0;
    set_running(f.running, 0);
    *f.callback = nullptr;
    *f.spool = nullptr;
    env->DeleteGlobalRef(ref);
    blk_spool_delete(spool);
    return AECAGC_ERR_CORE_OPERATION;
  }
  set_sink(h->engine, sink, spool);  // from now on every frame of the stream lands in the spool
  __android_log_print(ANDROID_LOG_INFO, kTag, line, 0);
  return AECAGC_OK;
}

extern "C" int aec_agc_set_aec_callback(JNIEnv *env, aec_agc *h, jobject callback) {
  if (h == nullptr) return AECAGC_ERR_INPUT_NULL;
  return register_stream(env, h, callback, aec_fields(h), _aec_callback, aec_agc_run, aec_agc_engine_set_aec_sink,
                        "register and create new thread to process aec data: %d\n");
}

extern "C" int aec_agc_set_voip_callback(JNIEnv *env, aec_agc *h, jobject callback) {
  if (h == nullptr) return AECAGC_ERR_INPUT_NULL;
  return register_stream(env, h, callback, voip_fields(h), _voip_callback, voip_run, aec_agc_engine_set_voip_sink,
                        "register and create new thread to process voip data: %d\n");
}
