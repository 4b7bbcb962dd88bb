// jni/aec_agc_handle.h: the record behind one Java handle (its address, carried in a jlong) and
// the operations the native methods perform on it. The record owns the engine and, per output
// stream, the spool, the stream thread (attached to the Java VM for its whole life) and the
// global reference of the Java callback object. Calls on one record are serialised by the Java
// side and must not come from a stream thread; results are the SDK's codes of engine/errcode_msg.h.
// Not the AEC_AGC pipeline of pipeline/aec_agc.h, which the engine owns and feeds.
#pragma once
#include <jni.h>
#include <pthread.h>

#include "engine/aec_agc_engine.h"
#include "jni/blk_spool.h"

extern "C" {

enum { AEC_AGC_CHUNK = 3200 }; /* bytes handed to a Java callback per call of "run" */

typedef struct aec_agc {
  aec_agc_engine *engine;  /* owned; never null in a live record */
  pthread_t aec_thread;    /* aec stream thread; 0 until the aec callback is registered */
  int aec_running;         /* 1 while the aec thread shall run; read and written atomically */
  blk_spool *aec_spool;    /* engine's aec sink -> aec thread; owned */
  jobject aec_callback;    /* global reference to the AecAgc$aec_callback object; owned */
  pthread_t voip_thread;   /* voip stream thread; 0 until registered */
  int voip_running;
  blk_spool *voip_spool;
  jobject voip_callback;   /* global reference to the AecAgc$voip_callback object; owned */
} aec_agc;

/* The Java VM, written once by JNI_OnLoad and read by the stream threads. */
extern JavaVM *aec_agc_jvm;

aec_agc *aec_agc_new(const char *cfg);           /* null when the engine cannot be built (logged) */
int aec_agc_delete(JNIEnv *env, aec_agc *h);     /* joins the stream threads first; 0 or -9899 */
int aec_agc_start(aec_agc *h);                   /* clears both spools, resets, drops pending bytes */
int aec_agc_stop(aec_agc *h);                    /* resets, clears both spools, keeps pending bytes */
int aec_agc_cancel(aec_agc *h);                  /* as stop */
int aec_agc_set(aec_agc *h, const char *json);   /* the engine's set */
int aec_agc_feed(aec_agc *h, const void *bytes, int n); /* the engine's feed */
/* Registers a stream's callback object once: spool, global reference and thread, then the sink.
 * 0; -9899 zero handle or null object; -9893 already registered; -9895 no spool or reference;
 * -9893 no thread. A refused registration leaves nothing behind. */
int aec_agc_set_aec_callback(JNIEnv *env, aec_agc *h, jobject callback);
int aec_agc_set_voip_callback(JNIEnv *env, aec_agc *h, jobject callback);
/* Stream threads (argument: the record): chunks of AEC_AGC_CHUNK bytes from the stream's spool
 * to the callback's "run" until the cancel marker or a failed Java lookup. */
void *aec_agc_run(void *h);
void *voip_run(void *h);
}
