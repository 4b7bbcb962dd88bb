// engine/aec_agc_engine.h: the processing object behind one Java handle. Built from a JSON text
// naming the echo canceller's and the gain controller's archives; cuts fed bytes of any size into
// whole blocks of interleaved PCM (block_size bytes = one pipeline input frame) and passes the
// echo-cancelled "aec" stream and the gain-controlled "voip" stream to two sinks, synchronously on
// the feeding thread. The engine owns its pipeline and pending bytes; the sinks' user_data stays
// the caller's. No lock: the caller serialises all calls on one engine. Failures are the SDK's
// result codes of engine/errcode_msg.h; creation returns null and sets the code.
#pragma once
#include <stdint.h>

#include "engine/pending_buf.h"

extern "C" {

typedef struct AEC_AGC AEC_AGC;

/* Output sink: flag is always 1 (data present); data holds one output frame of len bytes, valid
 * during the call only. The result is not used. */
typedef int (*aec_agc_engine_sink)(void *user_data, int flag, const void *data, int len);

typedef struct aec_agc_engine {
  AEC_AGC *pipeline;            /* owned */
  pending_buf pending;          /* bytes fed, fewer than block_size between feeds */
  uint32_t block_size;          /* AEC_AGC_BlockSize x AEC_AGC_FrameSizeGet */
  aec_agc_engine_sink aec_cb;   /* echo-cancelled stream; null until set */
  void *aec_cb_data;
  aec_agc_engine_sink voip_cb;  /* gain-controlled stream; null until set */
  void *voip_cb_data;
} aec_agc_engine;

/* cfg: {"aecBinPath": "...", "agcBinPath": "..."} (keys in any letter case). err may be null.
 * Codes: -9899 no text, -9898 not JSON, -9897 key missing or not a string, -9896 empty or
 * unreadable path, -9895 out of memory, -9894 the pipeline cannot be built from the archives. */
aec_agc_engine *aec_agc_engine_new(const char *cfg, int *err);
int aec_agc_engine_start(aec_agc_engine *e);   /* reset, drop pending bytes: 0; -9899 for null */
int aec_agc_engine_stop(aec_agc_engine *e);    /* reset, keep pending bytes: 0; -9899 for null */
int aec_agc_engine_cancel(aec_agc_engine *e);  /* as stop: 0; -9899 for null */
/* json: {"voipSwitch": n | true | false}; the low 8 bits of n, non-zero = voip path on.
 * 0, -9899, -9898, -9897 (no key) or -9893 (the pipeline refuses the switch). */
int aec_agc_engine_set(aec_agc_engine *e, const char *json);
/* n bytes of interleaved PCM, any count: 0; -9899 for null engine or bytes or n < 0;
 * -9895 when the pending buffer cannot grow (nothing of this feed is kept or processed). */
int aec_agc_engine_feed(aec_agc_engine *e, const void *bytes, int n);
int aec_agc_engine_set_aec_sink(aec_agc_engine *e, aec_agc_engine_sink fn, void *user_data);  /* 0; -9899 */
int aec_agc_engine_set_voip_sink(aec_agc_engine *e, aec_agc_engine_sink fn, void *user_data); /* 0; -9899 */
int aec_agc_engine_delete(aec_agc_engine *e);  /* 0; -9899 for null */
}
