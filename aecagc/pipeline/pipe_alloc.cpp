// The pipeline's allocator: the C library's calloc unless a test has put another in its place.
#include "pipeline/pipe_alloc.h"

#include <stdlib.h>

extern "C" {
void *(*pipe_calloc)(size_t count, size_t size) = calloc;
}
