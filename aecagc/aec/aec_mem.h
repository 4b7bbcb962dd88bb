// aec/aec_mem.h: the memory locator of the echo canceller. One caller-visible block holds the
// locator, a persistent "local" region (state kept from frame to frame) and a scratch "share"
// region that every sub-object kind reuses after aec_memLocatorShMemReset. Every allocation is
// rounded up to 8 bytes, so every buffer starts 8-byte aligned when the block does. The locator
// owns nothing: the block is its creator's. One thread at a time; failures return null and log.
#pragma once
#include <stdint.h>

#include "toolkit/mem_place.h"

extern "C" {

typedef struct aec_mem_locator {
  uint8_t *shBase;     /* share region start */
  uint32_t shOffset;   /* share bytes handed out */
  uint32_t shTotal;    /* share region size in bytes */
  uint8_t *locBase;    /* local region start */
  uint32_t locOffset;  /* local bytes handed out */
  uint32_t locTotal;   /* local region size in bytes */
} aec_mem_locator;

void *aec_memLocatorGet(aec_mem_locator *loc, uint32_t size, int align);    /* local; null when exhausted */
void *aec_memLocatorShMemGet(aec_mem_locator *loc, uint32_t size, int align); /* share; null when exhausted */
void aec_memLocatorShMemReset(aec_mem_locator *loc);                       /* share offset back to 0 */
}
