// jni/blk_spool.h: a bounded byte ring carrying one output stream from the feeding thread to its
// stream thread. Capacity usable bytes (buf holds capacity + 1); a write that does not fit pushes
// out the oldest bytes and never waits; a read waits until the whole request is there or the
// cancel marker arrives. The spool owns buf until blk_spool_delete. One writer thread and one
// reader thread; every field is guarded by lock. Failures return -1 (null from blk_spool_new).
#pragma once
#include <pthread.h>
#include <stddef.h>

extern "C" {

enum { BLK_SPOOL_CANCEL = 2 }; /* flags bit posted at teardown */

typedef struct blk_spool {
  unsigned char *buf;        /* ring storage, size bytes */
  int used;                  /* bytes held */
  int size;                  /* capacity + 1 */
  int rpos;                  /* read position in buf */
  int wpos;                  /* write position in buf */
  int rwait;                 /* bytes a blocked reader waits for; 0 when none waits */
  int flags;                 /* BLK_SPOOL_CANCEL */
  pthread_mutex_t lock;      /* guards every field above */
  pthread_cond_t readable;   /* a waiting reader's rwait bytes are there, or cancel */
} blk_spool;

blk_spool *blk_spool_new(int capacity);                  /* empty; null on capacity < 1 or INT_MAX, or no memory */
int blk_spool_delete(blk_spool *s);                      /* 0; accepts null */
int blk_spool_clear(blk_spool *s);                       /* drops bytes and markers: 0; -1 for null */
int blk_spool_write(blk_spool *s, const void *bytes, int n);  /* 0; -1 for bad args or n > capacity */
int blk_spool_cancel(blk_spool *s);                      /* wakes the reader for good: 0; -1 for null */
/* Waits for want (> 0) bytes and copies them to dst: want; 0 with *seen = BLK_SPOOL_CANCEL once
 * cancelled; -1 for bad arguments. */
int blk_spool_read(blk_spool *s, void *dst, int want, int *seen);

/* Stream sinks of the engine: user_data is the stream's spool; with flag non-zero the n bytes
 * are written to it (a refused write is not reported). 0; -1 (logged) when user_data is null. */
int _aec_callback(void *user_data, int flag, const void *bytes, int n);
int _voip_callback(void *user_data, int flag, const void *bytes, int n);
}
