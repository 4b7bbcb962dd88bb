// lub_block.h: one encoded block of a lub archive <-> one chunk. A block is XXTEA over n words whose
// last word is the plain length L (4n-7 <= L <= 4n-4); the plain bytes are a packet: flags (bit 0
// compressed, bit 1 nine-byte header), packed size, decoded size, payload. The chunk is malloc'ed and
// the caller frees it; any thread. Failure returns -1 and hands back nothing.
#pragma once
#include <stdint.h>
extern "C" {
/* 0 and *chunk (malloc'ed, *chunk_len >= 1 bytes), or -1 when the block does not decode */
int lub_block_decode(const uint8_t *block, int32_t block_len, const uint8_t key[16], uint8_t **chunk,
                     int32_t *chunk_len);
/* 0 and *block (malloc'ed, a multiple of 4 bytes), or -1 on bad arguments (chunk_len < 1) or no memory */
int lub_block_encode(const uint8_t *chunk, int32_t chunk_len, const uint8_t key[16], uint8_t **block,
                     int32_t *block_len);
}
