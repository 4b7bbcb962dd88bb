// Byte spool: an overwriting ring of bytes with one lock and one condition variable, and the two
// stream sinks that write the engine's output frames into it.
#include "jni/blk_spool.h"

#include <android/log.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>

#include "platform/platform_alloc.h"

static const char kTag[] = "velmira";

// Lock held. Copies n bytes in at wpos, wrapping at the end of buf; wakes a reader whose request
// is now complete (the writer signals once per completed request, not once per write).
static void copy_in(blk_spool *s, const unsigned char *src, int n) {
  int first = s->size - s->wpos < n ? s->size - s->wpos : n;
  memcpy(s->buf + s->wpos, src, static_cast<size_t>(first));
  memcpy(s->buf, src + first, static_cast<size_t>(n - first));
  s->wpos = (s->wpos + n) % s->size;
  s->used += n;
  if (s->rwait > 0 && s->used >= s->rwait) {
    s->rwait = 0;
    pthread_cond_signal(&s->readable);
  }
}

// Lock held, n <= used. Copies n bytes out from rpos, wrapping.
static void copy_out(blk_spool *s, unsigned char *dst, int n) {
  int first = s->size - s->rpos < n ? s->size - s->rpos : n;
  memcpy(dst, s->buf + s->rpos, static_cast<size_t>(first));
  memcpy(dst + first, s->buf, static_cast<size_t>(n - first));
  s->rpos = (s->rpos + n) % s->size;
  s->used -= n;
}

extern "C" blk_spool *blk_spool_new(int capacity) {
  if (capacity < 1 || capacity == INT_MAX) return nullptr;  // size = capacity + 1 must fit an int
  blk_spool *s = static_cast<blk_spool *>(platform_calloc(1, sizeof(blk_spool)));
  if (s == nullptr) return nullptr;
  s->size = capacity + 1;
  s->buf = static_cast<unsigned char *>(platform_malloc(static_cast<size_t>(s->size)));
  if (s->buf == nullptr) {
    platform_free(s);
    return nullptr;
  }
  if (pthread_mutex_init(&s->lock, nullptr) != 0) {
    platform_free(s->buf);
    platform_free(s);
    return nullptr;
  }
  if (pthread_cond_init(&s->readable, nullptr) != 0) {
    pthread_mutex_destroy(&s->lock);
    platform_free(s->buf);
    platform_free(s);
    return nullptr;
  }
  return s;
}

extern "C" int blk_spool_delete(blk_spool *s) {
  if (s == nullptr) return 0;
  platform_free(s->buf);
  pthread_mutex_destroy(&s->lock);
  pthread_cond_destroy(&s->readable);
  platform_free(s);
  return 0;
}

// A waiting reader keeps waiting: its rwait stays and the next complete request wakes it.
extern "C" int blk_spool_clear(blk_spool *s) {
  if (s == nullptr) return -1;
  pthread_mutex_lock(&s->lock);
  s->rpos = 0;
  s->wpos = 0;
  s->used = 0;
  s->flags = 0;
  pthread_mutex_unlock(&s->lock);
  return 0;
}

extern "C" int blk_spool_write(blk_spool *s, const void *bytes, int n) {
  if (s == nullptr || bytes == nullptr || n <= 0) return -1;
  pthread_mutex_lock(&s->lock);
  const int cap = s->size - 1;
  // used + n > cap, written so that a count near INT_MAX cannot wrap the sum
  if (n > cap - s->used) {
    if (n > cap) {
      printf("%d is bigger than %d\n", n, cap);
      pthread_mutex_unlock(&s->lock);
      return -1;
    }
    // the reader lags: drop the oldest d bytes so that the newest cap bytes stay
    const int d = s->used + n - cap;
    s->used -= d;
    s->rpos = (s->rpos + d) % s->size;
  }
  copy_in(s, static_cast<const unsigned char *>(bytes), n);
  pthread_mutex_unlock(&s->lock);
  return 0;
}

extern "C" int blk_spool_cancel(blk_spool *s) {
  if (s == nullptr) return -1;
  pthread_mutex_lock(&s->lock);
  s->flags |= BLK_SPOOL_CANCEL;
  if (s->rwait > 0) {
    s->rwait = 0;
    pthread_cond_signal(&s->readable);
  }
  pthread_mutex_unlock(&s->lock);
  return 0;
}

// A request larger than the capacity could never be met, so it is refused instead of waiting
// for ever.
extern "C" int blk_spool_read(blk_spool *s, void *dst, int want, int *seen) {
  if (s == nullptr || seen == nullptr) return -1;
  *seen = 0;
  if (dst == nullptr || want <= 0 || want > s->size - 1) return -1;
  pthread_mutex_lock(&s->lock);
  for (;;) {
    if ((s->flags & BLK_SPOOL_CANCEL) != 0) {
      *seen = BLK_SPOOL_CANCEL;
      pthread_mutex_unlock(&s->lock);
      return 0;
    }
    if (s->used >= want) {
      copy_out(s, static_cast<unsigned char *>(dst), want);
      pthread_mutex_unlock(&s->lock);
      return want;
    }
    // a spurious wake-up or a clear finds the request still short and waits again
    s->rwait = want;
    pthread_cond_wait(&s->readable, &s->lock);
  }
}

extern "C" int _aec_callback(void *user_data, int flag, const void *bytes, int n) {
  if (user_data == nullptr) {
    __android_log_print(ANDROID_LOG_ERROR, kTag, "_aec_callback user_data is NULL\n");
    return -1;
  }
  if (flag != 0) blk_spool_write(static_cast<blk_spool *>(user_data), bytes, n);
  return 0;
}

extern "C" int _voip_callback(void *user_data, int flag, const void *bytes, int n) {
  if (user_data == nullptr) {
    __android_log_print(ANDROID_LOG_ERROR, kTag, "_voip_callback user_data is NULL\n");
    return -1;
  }
  if (flag != 0) blk_spool_write(static_cast<blk_spool *>(user_data), bytes, n);
  return 0;
}
