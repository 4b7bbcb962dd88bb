// toolkit/toolkit_alloc.h: the general allocator behind mem_heap blocks, separate allocations,
// parser buffers and the reader record. Every request asks for zero-filled memory.
// The hook exists for tests only (allocation-failure injection, leak counting): it is a
// process-wide setting, not thread-safe, and must be set while no toolkit object is alive.
#pragma once
#include <stddef.h>

extern "C" {
typedef void *(*toolkit_calloc_fn)(size_t count, size_t size);
typedef void (*toolkit_free_fn)(void *p);

void  toolkit_alloc_hook(toolkit_calloc_fn c, toolkit_free_fn f); /* both null: C library again */
void *toolkit_calloc(size_t count, size_t size);                  /* zero-filled, or null */
void  toolkit_free(void *p);                                      /* accepts null */
}
