// lub_lz.h: the block compression of lub chunks. A payload is a run of 32-bit little-endian control
// words, each followed by the 31 tokens it flags (bit i set: token i is a match, clear: one literal
// byte; bit 31 is the end marker). A match is 1 to 4 bytes naming an offset back into the output
// (1..131071) and a length (3..258). The last 11 or more output bytes are always literals.
// Callers own both buffers; pure functions, any thread. Failure returns -1.
#pragma once
#include <stddef.h>
#include <stdint.h>
extern "C" {
int32_t lub_lz_bound(int32_t len);  /* largest payload lub_lz_compress can write for len bytes; -1 if len < 1 */
int32_t lub_lz_compress(const uint8_t *src, int32_t len, uint8_t *dst, int32_t cap);  /* payload bytes, or -1 */
int     lub_lz_decompress(const uint8_t *src, int32_t src_len, uint8_t *dst, int32_t size);  /* 0, or -1 */
}
