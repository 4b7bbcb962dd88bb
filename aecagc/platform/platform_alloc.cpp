/*
 * Sends each memory request and thread start through one table of function pointers read at call
 * time, so a block must be freed under the table that allocated it.
 */
#include "platform/platform_alloc.h"

#include <stdlib.h>

// constant-initialised: in place before any static constructor could allocate
static platform_hooks g_hooks = {malloc, calloc, realloc, free, pthread_create};

platform_hooks platform_hooks_default(void) { return platform_hooks{malloc, calloc, realloc, free, pthread_create}; }

void platform_hooks_set(const platform_hooks *h) { g_hooks = h != nullptr ? *h : platform_hooks_default(); }

void *platform_malloc(size_t size) { return g_hooks.malloc_fn(size); }
void *platform_calloc(size_t count, size_t size) { return g_hooks.calloc_fn(count, size); }
void *platform_realloc(void *p, size_t size) { return g_hooks.realloc_fn(p, size); }

void platform_free(void *p) {
  // Null stops here, so a replacement free_fn that counts calls sees real blocks only.
  if (p != nullptr) g_hooks.free_fn(p);
}

int platform_thread_create(pthread_t *thread, const pthread_attr_t *attr, void *(*fn)(void *), void *arg) {
  return g_hooks.thread_create_fn(thread, attr, fn, arg);
}
