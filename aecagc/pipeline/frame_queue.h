// pipeline/frame_queue.h: a ring of 2^k fixed frames of frameLen interleaved samples of
// sampleBytes bytes each, re-blocking a stream of any push sizes into whole frames. The queue owns
// its storage (all of it allocated at creation). One producer thread and one consumer thread;
// reset only while neither runs. When full a push drops the oldest frame (overwrite), waits in
// 100 us steps for a pop (blocking), or takes nothing. Creation returns null on bad arguments or
// when memory runs out.
#pragma once
#include <pthread.h>
#include <stdint.h>

#include <atomic>

extern "C" {

typedef struct frame_queue {
  int8_t overwrite;                 /* full: drop the oldest frame */
  int8_t blocking;                  /* full and not overwrite: wait for space */
  uint16_t slotCount;               /* power of two */
  std::atomic<uint16_t> readIdx;    /* oldest complete frame, modulo 2 x slotCount */
  std::atomic<uint16_t> writeIdx;   /* slot being filled, modulo 2 x slotCount */
  uint16_t frameLen;                /* samples per frame */
  uint16_t slotMask;                /* slotCount - 1 */
  uint16_t idxMask;                 /* 2 x slotCount - 1 */
  uint16_t remain;                  /* samples still missing in the slot being filled */
  uint16_t sampleBytes;             /* bytes per sample (all channels of one sample time) */
  pthread_mutex_t dataLock;         /* frame copy-out and every move of readIdx */
  pthread_cond_t spaceCond;         /* signalled after every pop */
  pthread_mutex_t waitLock;         /* goes with spaceCond */
  uint8_t **slots;                  /* slots[i] = storage + i x frameLen x sampleBytes */
  uint8_t *storage;                 /* slotCount x frameLen x sampleBytes, zero-filled */
} frame_queue;

/* log2Count 0..15, frameLen and sampleBytes > 0. */
frame_queue *frame_queue_new(uint8_t log2Count, uint16_t frameLen, uint16_t sampleBytes,
                             int8_t overwrite, int8_t blocking);
void    frame_queue_reset(frame_queue *q);                           /* empty, partial slot dropped */
int16_t frame_queue_push(frame_queue *q, const void *src, uint16_t n); /* samples taken */
int     frame_queue_pop(frame_queue *q, void *dst);                  /* 0 one frame copied; -1 none */
void    frame_queue_delete(frame_queue *q);                          /* accepts null */
}
