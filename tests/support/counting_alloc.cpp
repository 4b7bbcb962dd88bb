/*
 * Counts heap requests and live blocks for tests and can make one chosen request fail. The malloc,
 * calloc and realloc paths share one request counter, so the failing index runs across all three;
 * calloc draws its block from malloc and so counts once.
 */
#include "counting_alloc.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

static long g_calls = 0;
static long g_fail_at = 0;
static long g_live = 0;

void counting_alloc_reset(long fail_at) {
  g_calls = 0;
  // g_live is kept, since blocks handed out before the reset may still be freed after it.
  g_fail_at = fail_at;
}

long counting_alloc_calls() { return g_calls; }
long counting_alloc_live() { return g_live; }

void *counting_malloc(size_t size) {
  g_calls += 1;
  if (g_fail_at != 0 && g_calls == g_fail_at) return nullptr;
  void *p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) return nullptr;
  std::memset(p, 0xa5, size);
  g_live += 1;
  return p;
}

void *counting_calloc(size_t count, size_t size) {
  if (size != 0 && count > SIZE_MAX / size) return nullptr;
  void *p = counting_malloc(count * size);
  if (p != nullptr) std::memset(p, 0, count * size);
  return p;
}

void *counting_realloc(void *p, size_t size) {
  if (p == nullptr) return counting_malloc(size);
  // A resized block replaces the old one, so g_live stays unchanged; on failure the old block
  // remains allocated and counted.
  g_calls += 1;
  if (g_fail_at != 0 && g_calls == g_fail_at) return nullptr;
  return std::realloc(p, size == 0 ? 1 : size);
}

void counting_free(void *p) {
  if (p == nullptr) return;
  g_live -= 1;
  std::free(p);
}

platform_hooks counting_alloc_hooks() {
  platform_hooks h = platform_hooks_default();
  h.malloc_fn = counting_malloc;
  h.calloc_fn = counting_calloc;
  h.realloc_fn = counting_realloc;
  h.free_fn = counting_free;
  return h;
}

void counting_alloc_install() {
  counting_alloc_reset(0);
  const platform_hooks h = counting_alloc_hooks();
  platform_hooks_set(&h);
}

void counting_alloc_remove() { platform_hooks_set(nullptr); }
