// platform/platform_alloc.h: the one door through which the aecagc code (toolkit, processors,
// pipeline, engine, spools, handle) takes memory from the system and starts its threads. By
// default these are the C library's malloc, calloc, realloc and free and pthread_create.
// Tests put their own in place (platform_hooks_set) to count requests and fail a chosen one;
// that is a process-wide setting, not thread-safe, made while no object of this code is alive.
// Nothing here is exported from a shipped library.
#pragma once
#include <pthread.h>
#include <stddef.h>

extern "C" {

typedef struct platform_hooks {
  void *(*malloc_fn)(size_t size);
  void *(*calloc_fn)(size_t count, size_t size);
  void *(*realloc_fn)(void *p, size_t size);
  void (*free_fn)(void *p);
  int (*thread_create_fn)(pthread_t *thread, const pthread_attr_t *attr, void *(*fn)(void *), void *arg);
} platform_hooks;

void platform_hooks_set(const platform_hooks *h);  /* copies *h; null: the C library again */
platform_hooks platform_hooks_default(void);        /* the C library's functions */

void *platform_malloc(size_t size);                 /* or null */
void *platform_calloc(size_t count, size_t size);   /* zero-filled, or null */
void *platform_realloc(void *p, size_t size);       /* realloc semantics */
void  platform_free(void *p);                       /* accepts null */
int   platform_thread_create(pthread_t *thread, const pthread_attr_t *attr, void *(*fn)(void *), void *arg);
}
