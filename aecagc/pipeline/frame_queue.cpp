// Frame queue: single-producer single-consumer ring of whole frames with a partly filled slot.
//
// Indices run modulo 2 x slotCount so that empty (readIdx == writeIdx) and full
// (writeIdx == readIdx ^ slotCount) differ; slot i lives at slots[i & slotMask]. The producer
// publishes a completed slot by storing writeIdx after its copy (release), the consumer publishes a
// freed slot by storing readIdx after its copy-out (release); each side reads the other's index
// with acquire, so a frame is never seen before its bytes.
#include "pipeline/frame_queue.h"

#include <stdio.h>
#include <string.h>
#include <time.h>

#include <new>

#include "platform/platform_alloc.h"

static const long kWaitNs = 100000;  // a blocked producer re-tests fullness every 100 us

static bool queueFull(const frame_queue *q) {
  return q->writeIdx.load(std::memory_order_relaxed) ==
         (q->readIdx.load(std::memory_order_acquire) ^ q->slotCount);
}

static bool queueEmpty(const frame_queue *q) {
  return q->readIdx.load(std::memory_order_relaxed) == q->writeIdx.load(std::memory_order_acquire);
}

static uint16_t nextIdx(const frame_queue *q, uint16_t idx) {
  return static_cast<uint16_t>((idx + 1) & q->idxMask);
}

// Waits for space in 100 us timed waits on the wall clock; a pop that signals between the test
// and the wait costs at most one period.
static void waitForSpace(frame_queue *q) {
  while (queueFull(q)) {
    struct timespec deadline;
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_nsec += kWaitNs;
    if (deadline.tv_nsec >= 1000000000L) {
      deadline.tv_sec += 1;
      deadline.tv_nsec -= 1000000000L;
    }
    pthread_mutex_lock(&q->waitLock);
    pthread_cond_timedwait(&q->spaceCond, &q->waitLock, &deadline);
    pthread_mutex_unlock(&q->waitLock);
  }
}

extern "C" frame_queue *frame_queue_new(uint8_t log2Count, uint16_t frameLen, uint16_t sampleBytes,
                                        int8_t overwrite, int8_t blocking) {
  if (log2Count > 15 || frameLen == 0 || sampleBytes == 0) {
    printf("%s [%d] params error\r\n", __func__, __LINE__);
    return nullptr;
  }
  void *mem = platform_calloc(1, sizeof(frame_queue));
  if (mem == nullptr) {
    printf("%s [%d] fail\r\n", __func__, __LINE__);
    return nullptr;
  }
  frame_queue *q = new (mem) frame_queue{};
  q->overwrite = overwrite;
  q->blocking = blocking;
  q->slotCount = static_cast<uint16_t>(1u << log2Count);
  q->slotMask = static_cast<uint16_t>(q->slotCount - 1);
  q->idxMask = static_cast<uint16_t>(2u * q->slotCount - 1);
  q->frameLen = frameLen;
  q->remain = frameLen;
  q->sampleBytes = sampleBytes;
  pthread_mutex_init(&q->dataLock, nullptr);
  pthread_cond_init(&q->spaceCond, nullptr);
  pthread_mutex_init(&q->waitLock, nullptr);

  size_t frameBytes = static_cast<size_t>(frameLen) * sampleBytes;
  q->slots = static_cast<uint8_t **>(platform_calloc(q->slotCount, sizeof(uint8_t *)));
  // the storage may exceed the address space of a 32-bit target: calloc checks the product
  q->storage = q->slots != nullptr ? static_cast<uint8_t *>(platform_calloc(q->slotCount, frameBytes)) : nullptr;
  if (q->storage == nullptr) {
    if (q->slots != nullptr) perror("fail to allocate\n");
    frame_queue_delete(q);
    return nullptr;
  }
  for (uint16_t i = 0; i < q->slotCount; i++) q->slots[i] = q->storage + i * frameBytes;
  return q;
}

extern "C" void frame_queue_reset(frame_queue *q) {
  if (q == nullptr) return;
  q->readIdx.store(0, std::memory_order_relaxed);
  q->writeIdx.store(0, std::memory_order_relaxed);
  q->remain = q->frameLen;
}

extern "C" int16_t frame_queue_push(frame_queue *q, const void *src, uint16_t n) {
  if (q == nullptr || (src == nullptr && n > 0)) return 0;
  const uint8_t *in = static_cast<const uint8_t *>(src);
  uint32_t taken = 0;
  // one round per slot: every completed slot is tested for space before the next is begun
  for (;;) {
    if (queueFull(q)) {
      if (q->overwrite) {
        // tested again under the lock: a consumer may have taken frames since, and a drop from a
        // queue it emptied would move readIdx past writeIdx
        pthread_mutex_lock(&q->dataLock);
        if (queueFull(q)) {
          q->readIdx.store(nextIdx(q, q->readIdx.load(std::memory_order_relaxed)), std::memory_order_release);
        }
        pthread_mutex_unlock(&q->dataLock);
      } else if (q->blocking) {
        waitForSpace(q);
      } else {
        break;
      }
    }
    uint16_t w = q->writeIdx.load(std::memory_order_relaxed);
    uint16_t r = q->remain;
    uint8_t *at = q->slots[w & q->slotMask] + static_cast<size_t>(q->frameLen - r) * q->sampleBytes;
    uint16_t k = n < r ? n : r;
    if (k > 0) {  // an empty push may come with no source at all
      memcpy(at, in, static_cast<size_t>(k) * q->sampleBytes);
      in += static_cast<size_t>(k) * q->sampleBytes;
    }
    taken += k;
    n = static_cast<uint16_t>(n - k);
    q->remain = static_cast<uint16_t>(r - k);
    if (q->remain == 0) {
      q->writeIdx.store(nextIdx(q, w), std::memory_order_release);  // the frame is complete
      q->remain = q->frameLen;
    }
    if (n == 0) break;
  }
  return static_cast<int16_t>(taken);
}

extern "C" int frame_queue_pop(frame_queue *q, void *dst) {
  if (q == nullptr || dst == nullptr || queueEmpty(q)) return -1;
  pthread_mutex_lock(&q->dataLock);
  // an overwriting producer may have dropped the only frame since the test above
  if (queueEmpty(q)) {
    pthread_mutex_unlock(&q->dataLock);
    return -1;
  }
  uint16_t rd = q->readIdx.load(std::memory_order_relaxed);
  memcpy(dst, q->slots[rd & q->slotMask], static_cast<size_t>(q->frameLen) * q->sampleBytes);
  q->readIdx.store(nextIdx(q, rd), std::memory_order_release);
  pthread_mutex_unlock(&q->dataLock);
  pthread_mutex_lock(&q->waitLock);
  pthread_cond_signal(&q->spaceCond);
  pthread_mutex_unlock(&q->waitLock);
  return 0;
}

extern "C" void frame_queue_delete(frame_queue *q) {
  if (q == nullptr) return;
  pthread_mutex_destroy(&q->dataLock);
  pthread_cond_destroy(&q->spaceCond);
  pthread_mutex_destroy(&q->waitLock);
  platform_free(q->storage);
  platform_free(q->slots);
  q->~frame_queue();
  platform_free(q);
}
