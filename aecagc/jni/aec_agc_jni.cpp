// JNI binding: JNI_OnLoad registers the nine native methods of com/quorvane/kernel/AecAgc and
// keeps the Java VM for the stream threads; each native method unpacks its Java arguments and
// performs one handle operation. Strings and arrays are borrowed for the call only.
#include <android/log.h>
#include <jni.h>
#include <stdint.h>

#include "engine/errcode_msg.h"
#include "jni/aec_agc_handle.h"

static const char kTag[] = "velmira";
static const char kClass[] = "com/quorvane/kernel/AecAgc";

// The handle is the record's address as a pointer-sized integer widened to 64 bits; 0 is none.
static aec_agc *record_of(jlong handle) { return reinterpret_cast<aec_agc *>(static_cast<intptr_t>(handle)); }
static jlong handle_of(aec_agc *h) { return static_cast<jlong>(reinterpret_cast<intptr_t>(h)); }

extern "C" jlong qmx_aec_agc_new(JNIEnv *env, jclass, jstring cfg) {
  const char *chars = cfg != nullptr ? env->GetStringUTFChars(cfg, nullptr) : nullptr;
  // a null string (or characters the VM cannot provide) reaches the engine as "no text"
  aec_agc *h = aec_agc_new(chars);
  if (chars != nullptr) env->ReleaseStringUTFChars(cfg, chars);
  __android_log_print(ANDROID_LOG_VERBOSE, kTag, "aec_agc new: %p\n", static_cast<void *>(h));
  return handle_of(h);
}

extern "C" jint qmx_aec_agc_delete(JNIEnv *env, jclass, jlong handle) {
  return aec_agc_delete(env, record_of(handle));
}

extern "C" jint qmx_aec_agc_start(JNIEnv *, jclass, jlong handle, jstring) {
  return aec_agc_start(record_of(handle));  // the text is never accessed
}

// The count must lie within the array: the elements are never read beyond its end.
extern "C" jint qmx_aec_agc_feed(JNIEnv *env, jclass, jlong handle, jbyteArray data, jint n) {
  if (data == nullptr) return AECAGC_ERR_INPUT_NULL;
  if (n < 0 || n > env->GetArrayLength(data)) return AECAGC_ERR_INPUT_NULL;
  jbyte *bytes = env->GetByteArrayElements(data, nullptr);
  if (bytes == nullptr) return -1;  // the VM's OutOfMemoryError stays pending for the caller
  int r = aec_agc_feed(record_of(handle), bytes, n);
  env->ReleaseByteArrayElements(data, bytes, JNI_ABORT);  // nothing to copy back
  return r;
}

extern "C" jint qmx_aec_agc_cancel(JNIEnv *, jclass, jlong handle) { return aec_agc_cancel(record_of(handle)); }

extern "C" jint qmx_aec_agc_set(JNIEnv *env, jclass, jlong handle, jstring json) {
  const char *chars = json != nullptr ? env->GetStringUTFChars(json, nullptr) : nullptr;
  int r = aec_agc_set(record_of(handle), chars);
  if (chars != nullptr) env->ReleaseStringUTFChars(json, chars);
  return r;
}

extern "C" jint qmx_aec_agc_stop(JNIEnv *, jclass, jlong handle) { return aec_agc_stop(record_of(handle)); }

extern "C" jint qmx_aec_agc_setaeccb(JNIEnv *env, jclass, jlong handle, jobject callback) {
  return aec_agc_set_aec_callback(env, record_of(handle), callback);
}

extern "C" jint qmx_aec_agc_setvoipcb(JNIEnv *env, jclass, jlong handle, jobject callback) {
  return aec_agc_set_voip_callback(env, record_of(handle), callback);
}

// The JDK's JNINativeMethod has char * fields, the NDK's const char *.
#define NATIVE(name, sig, fn) {const_cast<char *>(name), const_cast<char *>(sig), reinterpret_cast<void *>(fn)}

static const JNINativeMethod kMethods[] = {
    NATIVE("qmx_aec_agc_new", "(Ljava/lang/String;)J", qmx_aec_agc_new),
    NATIVE("qmx_aec_agc_delete", "(J)I", qmx_aec_agc_delete),
    NATIVE("qmx_aec_agc_start", "(JLjava/lang/String;)I", qmx_aec_agc_start),
    NATIVE("qmx_aec_agc_feed", "(J[BI)I", qmx_aec_agc_feed),
    NATIVE("qmx_aec_agc_cancel", "(J)I", qmx_aec_agc_cancel),
    NATIVE("qmx_aec_agc_set", "(JLjava/lang/String;)I", qmx_aec_agc_set),
    NATIVE("qmx_aec_agc_stop", "(J)I", qmx_aec_agc_stop),
    NATIVE("qmx_aec_agc_setaeccb", "(JLcom/quorvane/kernel/AecAgc$aec_callback;)I", qmx_aec_agc_setaeccb),
    NATIVE("qmx_aec_agc_setvoipcb", "(JLcom/quorvane/kernel/AecAgc$voip_callback;)I", qmx_aec_agc_setvoipcb),
};

extern "C" JNIEXPORT jint JNI_OnLoad(JavaVM *vm, void *) {
  JNIEnv *env = nullptr;
  if (vm->GetEnv(reinterpret_cast<void **>(&env), JNI_VERSION_1_6) != JNI_OK) {
    __android_log_print(ANDROID_LOG_VERBOSE, kTag, "failed to get env");
    return -1;
  }
  jclass cls = env->FindClass(kClass);
  if (cls == nullptr) {
    __android_log_print(ANDROID_LOG_VERBOSE, kTag, "failed to find class '%s'", kClass);
    return -1;
  }
  jint r = env->RegisterNatives(cls, kMethods, sizeof kMethods / sizeof kMethods[0]);
  env->DeleteLocalRef(cls);
  if (r != JNI_OK) {
    __android_log_print(ANDROID_LOG_VERBOSE, kTag, "failed to register native methods for '%s'", kClass);
    return -1;
  }
  aec_agc_jvm = vm;
  __android_log_print(ANDROID_LOG_VERBOSE, kTag, "load %s success", kClass);
  return JNI_VERSION_1_6;
}
