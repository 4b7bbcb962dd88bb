// lub_bytes.h: little-endian words of lub blocks and payloads, independent of the host's byte order.
// Pure inline helpers; the caller guarantees the bytes exist.
#pragma once
#include <stdint.h>

static inline uint32_t lub_le32(const uint8_t *p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}
static inline void lub_put_le(uint8_t *p, uint32_t v, int bytes) {  // the low `bytes` bytes of v
  for (int i = 0; i < bytes; i++) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
