// counting_alloc.h: counting allocator for tests, installed in the platform allocator
// (platform/platform_alloc.h) that all the aecagc code takes its memory through. It counts
// every request, can make the n-th one fail, and counts the blocks still live.
// counting_malloc fills what it hands out with 0xa5, so code that reads memory it never wrote
// sees junk instead of lucky zeros; counting_calloc keeps its zero-fill contract. Not
// thread-safe: one test at a time, installed while no object of the aecagc code is alive.
#pragma once
#include <cstddef>

#include "platform/platform_alloc.h"

void   counting_alloc_reset(long fail_at);   // fail the fail_at-th request (1-based); 0: never
long   counting_alloc_calls();               // requests since the reset
long   counting_alloc_live();                // blocks handed out and not yet freed
void  *counting_malloc(size_t size);
void  *counting_calloc(size_t count, size_t size);
void  *counting_realloc(void *p, size_t size);
void   counting_free(void *p);

// The counting functions in the platform's record, threads started by pthread_create; a test
// may change a field (a failing thread start) before platform_hooks_set.
platform_hooks counting_alloc_hooks();
void counting_alloc_install();  // counting_alloc_reset(0), then platform_hooks_set(counting_alloc_hooks())
void counting_alloc_remove();   // the C library again
