// counting_alloc.h: counting allocator for tests, in the malloc/calloc/free shape of an
// allocator hook. It counts every request, can make the n-th one fail, and counts the blocks
// still live. counting_malloc fills what it hands out with 0xa5, so code that reads memory it
// never wrote sees junk instead of lucky zeros; counting_calloc keeps its zero-fill contract.
// Not thread-safe: one test at a time.
#pragma once
#include <cstddef>

void   counting_alloc_reset(long fail_at);   // fail the fail_at-th request (1-based); 0: never
long   counting_alloc_calls();               // requests since the reset
long   counting_alloc_live();                // blocks handed out and not yet freed
void  *counting_malloc(size_t size);
void  *counting_calloc(size_t count, size_t size);
void   counting_free(void *p);
