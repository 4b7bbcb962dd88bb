// engine/pending_buf.h: the engine's pending bytes, cut into whole blocks of interleaved PCM.
// A contiguous buffer that holds what has been fed but not yet processed; it grows to
// 1.5 x (held + appended) when an append does not fit and never shrinks. The buffer owns its
// storage until pending_buf_free. One thread at a time. Failures return -1 and change nothing.
#pragma once
#include <stddef.h>
#include <stdint.h>

extern "C" {

typedef struct pending_buf {
  uint8_t *data; /* data[cap], bytes [0, len) held */
  uint32_t len;  /* bytes held */
  uint32_t cap;  /* bytes allocated */
} pending_buf;

/* Receives one whole block; the bytes are valid during the call only. */
typedef void (*pending_block_fn)(void *ctx, const uint8_t *block, uint32_t len);

int      pending_buf_init(pending_buf *p, uint32_t cap);                     /* 0; -1 when out of memory */
int      pending_buf_append(pending_buf *p, const void *bytes, uint32_t n);  /* 0; -1, nothing appended */
uint32_t pending_buf_cut(pending_buf *p, uint32_t block, pending_block_fn fn, void *ctx); /* blocks passed */
void     pending_buf_clear(pending_buf *p);                                  /* drops the held bytes */
void     pending_buf_free(pending_buf *p);                                   /* accepts a zeroed record */
}
