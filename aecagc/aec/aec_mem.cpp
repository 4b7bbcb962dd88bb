// Memory locator of the echo canceller.
#include "aec/aec_mem.h"

#include <stdio.h>

// Hands out [base + offset, base + offset + size) when it fits in the region. The comparison is
// written as size > total - offset so that a huge size cannot wrap the sum around.
static void *regionGet(uint8_t *base, uint32_t *offset, uint32_t total, uint32_t size) {
  if (*offset > total || size > total - *offset) return nullptr;
  void *p = base + *offset;
  *offset += size;
  return p;
}

void *aec_memLocatorGet(aec_mem_locator *loc, uint32_t size, int align) {
  if (loc == nullptr) return nullptr;
  if (align) {
    if (size > 0xFFFFFFF8u) size = 0xFFFFFFF8u;  // keeps the rounding from wrapping to 0
    size = mem_align8(size);
  }
  void *p = regionGet(loc->locBase, &loc->locOffset, loc->locTotal, size);
  if (p == nullptr)
    printf("%s [%d] no mem can be alloc total=%d offset=%d uiSize=%d\r\n", "aec_memLocatorGet", 401,
           (int)loc->locTotal, (int)loc->locOffset, (int)size);
  return p;
}

void *aec_memLocatorShMemGet(aec_mem_locator *loc, uint32_t size, int align) {
  if (loc == nullptr) return nullptr;
  if (align) {
    if (size > 0xFFFFFFF8u) size = 0xFFFFFFF8u;
    size = mem_align8(size);
  }
  void *p = regionGet(loc->shBase, &loc->shOffset, loc->shTotal, size);
  if (p == nullptr)
    printf("%s [%d] no share mem can be alloc total=%d offset=%d uiSize=%d\r\n", "aec_memLocatorShMemGet", 440,
           (int)loc->shTotal, (int)loc->shOffset, (int)size);
  return p;
}

void aec_memLocatorShMemReset(aec_mem_locator *loc) {
  if (loc != nullptr) loc->shOffset = 0;
}
