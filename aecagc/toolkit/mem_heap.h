// toolkit/mem_heap.h: region allocator. Requests are carved one after another out of
// zero-filled blocks of block_size bytes; nothing is freed on its own, everything is released
// by mem_heap_delete. Every byte handed out is zero. One owner, one thread at a time, no lock.
// Failure: null from mem_heap_new / mem_heap_alloc when memory is exhausted.
// The records are plain: the configuration parser reads the current block's free position and
// end, and advances the free position, to grow an array in place.
#pragma once
#include <stdint.h>

extern "C" {
typedef struct mem_heap_block {
  char *start;                 /* data area; also the address of the allocation that is freed */
  char *free;                  /* first byte not yet handed out */
  char *end;                   /* end of the data area */
  struct mem_heap_block *next; /* null on the newest block */
} mem_heap_block;

typedef struct mem_heap_large {  /* one separate allocation, recorded inside the heap itself */
  struct mem_heap_large *next;
  void *data;
  uint32_t size;
} mem_heap_large;

typedef struct mem_heap {
  mem_heap_block *first;   /* oldest block; deletion starts here */
  uint32_t small_limit;    /* min(block_size, 4095): larger requests never go to the current block */
  uint32_t block_size;     /* bytes in the data area of every block */
  uint32_t alignment;      /* power of two; 0 or 1 means none */
  mem_heap_block *current; /* newest block, the only one requests are served from */
  mem_heap_large *large;   /* separate allocations, newest first; null when none */
} mem_heap;

mem_heap *mem_heap_new(uint32_t block_size, uint32_t alignment); /* null: no memory, alignment not a power of two */
void     *mem_heap_alloc(mem_heap *heap, uint32_t size);         /* zero-filled, aligned; null: no memory */
void      mem_heap_delete(mem_heap *heap);                       /* accepts null */
}
