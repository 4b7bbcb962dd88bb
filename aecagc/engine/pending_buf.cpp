// Pending bytes of the engine: append, cut whole blocks in place, keep the remainder at the front.
#include "engine/pending_buf.h"

#include <string.h>

#include "platform/platform_alloc.h"

extern "C" {
}

extern "C" int pending_buf_init(pending_buf *p, uint32_t cap) {
  if (p == nullptr) return -1;
  p->data = static_cast<uint8_t *>(platform_realloc(nullptr, cap));
  if (p->data == nullptr) return -1;
  memset(p->data, 0, cap);
  p->len = 0;
  p->cap = cap;
  return 0;
}

extern "C" int pending_buf_append(pending_buf *p, const void *bytes, uint32_t n) {
  if (p == nullptr || (bytes == nullptr && n > 0)) return -1;
  uint64_t need = static_cast<uint64_t>(p->len) + n;
  if (need > p->cap) {
    // geometric growth, 1.5 x the bytes then held, rounded down; the capacity is a 32-bit count
    uint64_t cap = need * 3 / 2;
    if (cap > UINT32_MAX || cap > SIZE_MAX) return -1;
    void *grown = platform_realloc(p->data, static_cast<size_t>(cap));
    if (grown == nullptr) return -1;  // the old storage and its bytes stay as they were
    p->data = static_cast<uint8_t *>(grown);
    p->cap = static_cast<uint32_t>(cap);
  }
  if (n > 0) memcpy(p->data + p->len, bytes, n);
  p->len = static_cast<uint32_t>(need);
  return 0;
}

extern "C" uint32_t pending_buf_cut(pending_buf *p, uint32_t block, pending_block_fn fn, void *ctx) {
  if (p == nullptr || block == 0 || fn == nullptr || p->len < block) return 0;
  uint32_t n = p->len / block;
  uint32_t r = p->len % block;
  // whole blocks are processed straight in the buffer, without a copy
  for (uint32_t i = 0; i < n; i++) fn(ctx, p->data + static_cast<size_t>(i) * block, block);
  // at most one partial block moves down to the front
  if (r > 0) memmove(p->data, p->data + static_cast<size_t>(n) * block, r);
  p->len = r;
  return n;
}

extern "C" void pending_buf_clear(pending_buf *p) {
  if (p != nullptr) p->len = 0;
}

extern "C" void pending_buf_free(pending_buf *p) {
  if (p == nullptr) return;
  platform_free(p->data);
  p->data = nullptr;
  p->len = 0;
  p->cap = 0;
}
