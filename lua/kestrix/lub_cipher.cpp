// XXTEA with the standard delta and 6 + 52/n cycles over the whole block: each cycle mixes every
// word with both neighbours, so 6 + 52/n cycles give every word at least 52 mixing steps.
#include "lub_cipher.h"

static const uint32_t kDelta = 0x9E3779B9u;  // 2^32 / golden ratio

// MX = ((z >> 5 ^ y << 2) + (y >> 3 ^ z << 4)) ^ ((sum ^ y) + (k[(p & 3) ^ e] ^ z))
static uint32_t mx(uint32_t y, uint32_t z, uint32_t sum, size_t p, uint32_t e, const uint32_t k[4]) {
  return (((z >> 5) ^ (y << 2)) + ((y >> 3) ^ (z << 4))) ^ ((sum ^ y) + (k[(p & 3) ^ e] ^ z));
}

void lub_key_words(const uint8_t key[16], uint32_t k[4]) {
  for (int i = 0; i < 4; i++) {
    k[i] = static_cast<uint32_t>(key[4 * i]) | static_cast<uint32_t>(key[4 * i + 1]) << 8 |
           static_cast<uint32_t>(key[4 * i + 2]) << 16 | static_cast<uint32_t>(key[4 * i + 3]) << 24;
  }
}

void lub_xxtea_encipher(uint32_t *v, size_t n, const uint32_t k[4]) {
  if (v == nullptr || n < 2) return;
  uint32_t rounds = static_cast<uint32_t>(6 + 52 / n);
  uint32_t sum = 0, z = v[n - 1], y;
  while (rounds-- > 0) {
    sum += kDelta;
    uint32_t e = (sum >> 2) & 3;
    size_t p;
    for (p = 0; p < n - 1; p++) {
      y = v[p + 1];
      z = v[p] += mx(y, z, sum, p, e, k);
    }
    y = v[0];
    z = v[n - 1] += mx(y, z, sum, p, e, k);
  }
}

void lub_xxtea_decipher(uint32_t *v, size_t n, const uint32_t k[4]) {
  if (v == nullptr || n < 2) return;
  uint32_t rounds = static_cast<uint32_t>(6 + 52 / n);
  uint32_t sum = rounds * kDelta, y = v[0], z;
  while (rounds-- > 0) {
    uint32_t e = (sum >> 2) & 3;
    size_t p;
    for (p = n - 1; p > 0; p--) {
      z = v[p - 1];
      y = v[p] -= mx(y, z, sum, p, e, k);
    }
    z = v[n - 1];
    y = v[0] -= mx(y, z, sum, p, e, k);
    sum -= kDelta;
  }
}
