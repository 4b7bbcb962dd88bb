#include "toolkit/mem_heap.h"

#include <stdint.h>
#include <stdio.h>

#include "platform/platform_alloc.h"

// Largest request served from the current block; a request of a whole block (4096 with the
// usual size) already takes a fresh block of its own.
static const uint32_t kSmallLimit = 4095;

static uintptr_t align_up(uintptr_t p, uint32_t alignment) {
  return (p + (alignment - 1)) & ~static_cast<uintptr_t>(alignment - 1);
}

// A block is one zero-filled allocation: block_size data bytes, then the header at the next
// 8-byte boundary. Returns null (nothing allocated) when memory is exhausted.
static mem_heap_block *heap_block_new(uint32_t block_size) {
  uint64_t header_at = (static_cast<uint64_t>(block_size) + 7u) & ~static_cast<uint64_t>(7u);
  uint64_t total = header_at + sizeof(mem_heap_block);
  if (total > SIZE_MAX) return nullptr;
  char *start = static_cast<char *>(platform_calloc(1, static_cast<size_t>(total)));
  if (start == nullptr) return nullptr;
  mem_heap_block *b = reinterpret_cast<mem_heap_block *>(start + header_at);
  b->start = start;
  b->free = start;
  b->end = start + block_size;
  b->next = nullptr;
  return b;
}

mem_heap *mem_heap_new(uint32_t block_size, uint32_t alignment) {
  if ((alignment & (alignment - 1)) != 0) {
    printf("%s [%d] params error\r\n", __func__, 1);
    return nullptr;
  }
  mem_heap *heap = static_cast<mem_heap *>(platform_calloc(1, sizeof(mem_heap)));
  if (heap == nullptr) return nullptr;
  heap->block_size = block_size;
  heap->small_limit = block_size < kSmallLimit ? block_size : kSmallLimit;
  heap->alignment = alignment;
  heap->first = heap_block_new(block_size);
  if (heap->first == nullptr) {
    platform_free(heap);
    return nullptr;
  }
  heap->current = heap->first;
  return heap;
}

// One request with the given alignment: the heap's own for callers, at least a pointer's for
// the heap's own large records (the same 4 bytes on 32-bit ARM).
static void *heap_alloc(mem_heap *heap, uint32_t size, uint32_t alignment) {
  mem_heap_block *cur = heap->current;
  if (size <= heap->small_limit) {
    uintptr_t pos = reinterpret_cast<uintptr_t>(cur->free);
    if (alignment >= 2) pos = align_up(pos, alignment);
    uintptr_t end = reinterpret_cast<uintptr_t>(cur->end);
    if (pos <= end && end - pos >= size) {
      cur->free = reinterpret_cast<char *>(pos + size);
      return reinterpret_cast<void *>(pos);
    }
  }

  // Only the current block is ever tried: what is left in it is given up for a fresh block.
  mem_heap_block *fresh = heap_block_new(heap->block_size);
  if (fresh == nullptr) return nullptr;
  uintptr_t pos = reinterpret_cast<uintptr_t>(fresh->start);
  if (alignment != 0) pos = align_up(pos, alignment);
  uintptr_t end = reinterpret_cast<uintptr_t>(fresh->end);
  void *result = nullptr;
  if (pos <= end && end - pos >= size) {
    fresh->free = reinterpret_cast<char *>(pos + size);
    result = reinterpret_cast<void *>(pos);
  } else {
    void *data = platform_calloc(1, size);
    if (data != nullptr) {
      // The record comes from the blocks made so far (the fresh one is not linked yet); if it
      // cannot be had, the separate allocation could never be freed, so it is given back.
      uint32_t rec_align = heap->alignment > alignof(mem_heap_large) ? heap->alignment : alignof(mem_heap_large);
      mem_heap_large *rec = static_cast<mem_heap_large *>(heap_alloc(heap, sizeof(mem_heap_large), rec_align));
      if (rec == nullptr) {
        platform_free(data);
      } else {
        rec->next = heap->large;
        rec->data = data;
        rec->size = size;
        heap->large = rec;
        result = data;
      }
    }
  }
  // The fresh block becomes current even when the request did not fit in it.
  fresh->next = heap->current->next;
  heap->current->next = fresh;
  heap->current = fresh;
  return result;
}

void *mem_heap_alloc(mem_heap *heap, uint32_t size) {
  if (heap == nullptr) {
    printf("%s [%d] params error\r\n", __func__, 1);
    return nullptr;
  }
  return heap_alloc(heap, size, heap->alignment);
}

void mem_heap_delete(mem_heap *heap) {
  if (heap == nullptr) return;
  // Separate allocations first: their records live inside the blocks.
  for (mem_heap_large *rec = heap->large; rec != nullptr; rec = rec->next) platform_free(rec->data);
  mem_heap_block *b = heap->first;
  while (b != nullptr) {
    mem_heap_block *next = b->next;  // the header lies inside the allocation freed below
    platform_free(b->start);
    b = next;
  }
  platform_free(heap);
}
