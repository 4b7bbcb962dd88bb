// Tests of the block cipher: inverse pairs over block sizes, the untouched single word, diffusion, one
// pinned cipher text that every archive already built depends on, and a plain reference of XXTEA.
#include <gtest/gtest.h>
#include <stdint.h>
#include <string.h>

#include <random>
#include <vector>

#include "lub_cipher.h"

static const uint8_t kKey[16] = {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9', 'a', 'b', 'c', 'd', 'e', 'f'};

// Verifies that deciphering undoes enciphering for block sizes around the 6 + 52/n cycle steps,
// and that the cipher text differs from the plain text in every word.
TEST(KestrixLubCipher, DecipherInvertsEncipher) {
  uint32_t k[4];
  lub_key_words(kKey, k);
  EXPECT_EQ(k[0], 0x33323130u);  // "0123" little-endian
  for (size_t n : {2u, 3u, 5u, 13u, 26u, 27u, 53u, 300u}) {
    SCOPED_TRACE(n);
    std::vector<uint32_t> plain(n), v(n);
    for (size_t i = 0; i < n; i++) plain[i] = static_cast<uint32_t>(i * 0x01010101u);
    v = plain;
    lub_xxtea_encipher(v.data(), n, k);
    for (size_t i = 0; i < n; i++) EXPECT_NE(v[i], plain[i]) << i;
    lub_xxtea_decipher(v.data(), n, k);
    EXPECT_EQ(v, plain);
  }
}

// Verifies that one flipped plain bit or key bit changes every word of the cipher text.
TEST(KestrixLubCipher, OneBitChangesEveryWord) {
  uint32_t k[4], k2[4];
  lub_key_words(kKey, k);
  lub_key_words(kKey, k2);
  k2[3] ^= 1u << 31;
  std::vector<uint32_t> a(8, 0), b(8, 0), c(8, 0);
  b[7] = 1;
  lub_xxtea_encipher(a.data(), 8, k);
  lub_xxtea_encipher(b.data(), 8, k);
  lub_xxtea_encipher(c.data(), 8, k2);
  for (size_t i = 0; i < 8; i++) {
    EXPECT_NE(a[i], b[i]) << i;
    EXPECT_NE(a[i], c[i]) << i;
  }
}

// Verifies that a block of one word is left as it is both ways.
TEST(KestrixLubCipher, SingleWordUnchanged) {
  uint32_t k[4];
  lub_key_words(kKey, k);
  uint32_t v = 0xdeadbeefu;
  lub_xxtea_encipher(&v, 1, k);
  EXPECT_EQ(v, 0xdeadbeefu);
  lub_xxtea_decipher(&v, 1, k);
  EXPECT_EQ(v, 0xdeadbeefu);
}

// Verifies the cipher text of one fixed block: archives written before must keep opening.
TEST(KestrixLubCipher, PinnedCipherText) {
  uint32_t k[4];
  lub_key_words(kKey, k);
  uint32_t v[3] = {0x6c6c6568u, 0x0000006fu, 5u};
  lub_xxtea_encipher(v, 3, k);
  EXPECT_EQ(v[0], 0x5d8db044u);
  EXPECT_EQ(v[1], 0xc9d9d574u);
  EXPECT_EQ(v[2], 0xddae2d6au);
}

// Plain XXTEA (Wheeler and Needham, "Correction to xtea", 1998), written round by round: in round r
// (r = 0 .. q-1, q = 6 + 52/n) sum = (q - r) * delta, e = (sum >> 2) & 3, and word p, taken from
// n-1 down to 0, loses MX of its right neighbour y = v[(p+1) mod n] and left neighbour
// z = v[(p-1) mod n]: MX = ((z>>5 ^ y<<2) + (y>>3 ^ z<<4)) ^ ((sum ^ y) + (k[(p&3) ^ e] ^ z)).
// Enciphering runs the same rounds forwards (sum = (r + 1) * delta, p from 0 up) and adds MX.
static uint32_t ref_mx(uint32_t y, uint32_t z, uint32_t sum, uint32_t p, uint32_t e, const uint32_t k[4]) {
  const uint32_t a = (z >> 5) ^ (y << 2);
  const uint32_t b = (y >> 3) ^ (z << 4);
  const uint32_t c = sum ^ y;
  const uint32_t d = k[(p & 3) ^ e] ^ z;
  return (a + b) ^ (c + d);
}

static void ref_decipher(std::vector<uint32_t> &v, const uint32_t k[4]) {
  const uint32_t n = static_cast<uint32_t>(v.size());
  if (n < 2) return;
  const uint32_t q = 6 + 52 / n;
  for (uint32_t r = 0; r < q; r++) {
    const uint32_t sum = (q - r) * 0x9E3779B9u;
    const uint32_t e = (sum >> 2) & 3;
    for (uint32_t p = n; p-- > 0;) v[p] -= ref_mx(v[(p + 1) % n], v[(p + n - 1) % n], sum, p, e, k);
  }
}

static void ref_encipher(std::vector<uint32_t> &v, const uint32_t k[4]) {
  const uint32_t n = static_cast<uint32_t>(v.size());
  if (n < 2) return;
  const uint32_t q = 6 + 52 / n;
  for (uint32_t r = 0; r < q; r++) {
    const uint32_t sum = (r + 1) * 0x9E3779B9u;
    const uint32_t e = (sum >> 2) & 3;
    for (uint32_t p = 0; p < n; p++) v[p] += ref_mx(v[(p + 1) % n], v[(p + n - 1) % n], sum, p, e, k);
  }
}

// Verifies the cipher word for word against the plain round-by-round reference on random keys and
// blocks of 1 to 60 words and a few long ones (where 52/n is 0 and 6 rounds remain), both ways,
// with the key taken from its 16 bytes as four little-endian words.
TEST(KestrixLubCipher, MatchesPlainReference) {
  const uint32_t seed = 4242;
  SCOPED_TRACE(seed);
  std::mt19937 rng(seed);
  std::vector<size_t> sizes;
  for (size_t n = 1; n <= 60; n++) sizes.push_back(n);
  for (size_t n : {100u, 255u, 1000u}) sizes.push_back(n);
  for (size_t n : sizes) {
    SCOPED_TRACE(n);
    uint8_t key[16];
    for (uint8_t &b : key) b = static_cast<uint8_t>(rng());
    uint32_t k[4], kr[4];
    lub_key_words(key, k);
    for (int i = 0; i < 4; i++)
      kr[i] = key[4 * i] + 256u * (key[4 * i + 1] + 256u * (key[4 * i + 2] + 256u * key[4 * i + 3]));
    ASSERT_EQ(0, memcmp(k, kr, sizeof k));
    std::vector<uint32_t> v(n), ref;
    for (uint32_t &w : v) w = static_cast<uint32_t>(rng());
    ref = v;
    lub_xxtea_decipher(v.data(), n, k);
    ref_decipher(ref, kr);
    EXPECT_EQ(v, ref);
    lub_xxtea_encipher(v.data(), n, k);
    ref_encipher(ref, kr);
    EXPECT_EQ(v, ref);
  }
}
