/*
 * Routes allocation and release through a swappable pair of static function pointers.
 */
#include "toolkit/toolkit_alloc.h"

#include <stdlib.h>

static toolkit_calloc_fn g_calloc = calloc;
static toolkit_free_fn g_free = free;

void toolkit_alloc_hook(toolkit_calloc_fn c, toolkit_free_fn f) {
  // One null argument restores both defaults, keeping the pair matched.
  g_calloc = (c != nullptr && f != nullptr) ? c : calloc;
  g_free = (c != nullptr && f != nullptr) ? f : free;
}

void *toolkit_calloc(size_t count, size_t size) { return g_calloc(count, size); }

void toolkit_free(void *p) {
  // A hooked free never receives null.
  if (p != nullptr) g_free(p);
}
