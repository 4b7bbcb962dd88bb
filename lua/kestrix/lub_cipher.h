// lub_cipher.h: XXTEA, Wheeler and Needham's corrected block TEA, over n 32-bit words in place,
// keyed by 128 bits taken as four little-endian words. The caller owns the words; pure functions,
// any thread. Fewer than two words are left unchanged (the cipher needs n >= 2).
#pragma once
#include <stddef.h>
#include <stdint.h>
extern "C" {
void lub_key_words(const uint8_t key[16], uint32_t k[4]);           /* k[i] = key[4i..4i+3], little-endian */
void lub_xxtea_encipher(uint32_t *v, size_t n, const uint32_t k[4]);
void lub_xxtea_decipher(uint32_t *v, size_t n, const uint32_t k[4]);
}
