// pipeline/pipe_alloc.h: the allocator through which the pipeline and its frame queue take every
// piece of their memory, at creation only (calloc semantics: zero-filled; released with free).
// Tests replace it to fail a chosen allocation; nothing else changes it.
#pragma once
#include <stddef.h>

extern "C" {
extern void *(*pipe_calloc)(size_t count, size_t size);
}
