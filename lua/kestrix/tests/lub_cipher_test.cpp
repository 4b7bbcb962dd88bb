// Tests of the block cipher: inverse pairs over block sizes, the untouched single word, diffusion, and
// one pinned cipher text that every archive already built depends on.
#include <gtest/gtest.h>
#include <stdint.h>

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
