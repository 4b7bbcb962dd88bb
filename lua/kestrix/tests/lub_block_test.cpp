// Tests of encoded blocks: chunk round trips across both packet headers, and hand-made blocks that
// must not decode (the single word, a length word out of range, empty or oversized packets).
#include <gtest/gtest.h>
#include <stdint.h>
#include <stdlib.h>

#include <random>
#include <string>
#include <vector>

#include "lub_block.h"
#include "lub_cipher.h"

using bytes = std::vector<uint8_t>;

static const uint8_t kKey[16] = {'t', 'e', 's', 't', '-', 'k', 'e', 'y', '-', '0', '1', '2', '3', '4', '5', '6'};

// An enciphered block of the given plain packet bytes and length word, as an archive holds it.
static bytes seal(const bytes &plain, uint32_t L, size_t words) {
  std::vector<uint32_t> v(words, 0);
  for (size_t i = 0; i < plain.size(); i++) v[i / 4] |= static_cast<uint32_t>(plain[i]) << (8 * (i % 4));
  v[words - 1] = L;
  uint32_t k[4];
  lub_key_words(kKey, k);
  lub_xxtea_encipher(v.data(), words, k);
  bytes b;
  for (uint32_t w : v)
    for (int i = 0; i < 4; i++) b.push_back(static_cast<uint8_t>(w >> (8 * i)));
  return b;
}

static bool decode(const bytes &block, bytes *chunk) {
  uint8_t *out = nullptr;
  int32_t len = 0;
  if (lub_block_decode(block.data(), static_cast<int32_t>(block.size()), kKey, &out, &len) != 0) return false;
  chunk->assign(out, out + len);
  free(out);
  return true;
}

// Verifies that chunks come back byte for byte, stored or compressed, under the 3-byte header while
// both sizes fit a byte and under the 9-byte header beyond.
TEST(KestrixLubBlock, ChunksRoundTrip) {
  std::mt19937 rng(99);
  std::string lua;
  for (int i = 0; i < 300; i++) lua += "local x" + std::to_string(i) + " = " + std::to_string(i) + "  -- count\n";
  bytes noise(3000);
  for (uint8_t &x : noise) x = static_cast<uint8_t>(rng());
  const bytes cases[] = {bytes{'x'}, bytes(252, 'a'), bytes(255, 'a'), bytes(256, 'b'), bytes(noise.begin(), noise.begin() + 250),
                         noise, bytes(lua.begin(), lua.end())};
  for (const bytes &in : cases) {
    SCOPED_TRACE(in.size());
    uint8_t *block = nullptr;
    int32_t block_len = 0;
    ASSERT_EQ(lub_block_encode(in.data(), static_cast<int32_t>(in.size()), kKey, &block, &block_len), 0);
    EXPECT_EQ(block_len % 4, 0);
    bytes b(block, block + block_len);
    free(block);
    bytes out;
    ASSERT_TRUE(decode(b, &out));
    EXPECT_EQ(out, in);
  }
  uint8_t *block = nullptr;
  int32_t block_len = 0;
  EXPECT_EQ(lub_block_encode(kKey, 0, kKey, &block, &block_len), -1);
}

// Verifies the packet rules on hand-made blocks: which decode and to what.
TEST(KestrixLubBlock, DecodesHandMadePackets) {
  struct packet_case { const char *name; bytes block; bool ok; bytes chunk; };
  const bytes hello = {'h', 'e', 'l', 'l', 'o'};
  // stored, 3-byte header: flags 0, packed size, decoded size 5
  const bytes p3 = {0, 8, 5, 'h', 'e', 'l', 'l', 'o'};
  // stored, 9-byte header: decoded size in bytes 5..8
  const bytes p9 = {2, 14, 0, 0, 0, 5, 0, 0, 0, 'h', 'e', 'l', 'l', 'o'};
  // compressed, 3-byte header: control word (no matches) and the 5 bytes as plain tail
  const bytes pz = {1, 12, 5, 0, 0, 0, 0x80, 'h', 'e', 'l', 'l', 'o'};
  const packet_case cases[] = {
      {"stored, short header", seal(p3, 8, 3), true, hello},
      {"stored, long header", seal(p9, 14, 5), true, hello},
      {"compressed, short header", seal(pz, 12, 4), true, hello},
      {"single word", bytes{1, 2, 3, 4}, false, {}},
      {"single word of three bytes", bytes{1, 2, 3}, false, {}},
      {"empty block", bytes(), false, {}},
      {"length word below 4n-7", seal(p3, 4, 4), false, {}},
      {"length word above 4n-4", seal(p3, 9, 3), false, {}},
      {"packet of the flags byte alone", seal(bytes{0}, 1, 2), false, {}},
      {"packet shorter than its header", seal(bytes{2, 0, 0, 0, 0}, 5, 3), false, {}},
      {"decoded size 0", seal(bytes{0, 3, 0, 'x'}, 4, 2), false, {}},
      {"decoded size past the payload", seal(bytes{0, 8, 6, 'h', 'e', 'l', 'l', 'o'}, 8, 3), false, {}},
      {"negative decoded size", seal(bytes{2, 14, 0, 0, 0, 0xff, 0xff, 0xff, 0xff, 'h', 'e', 'l', 'l', 'o'}, 14, 5), false, {}},
      {"decoded size no payload can reach", seal(bytes{3, 14, 0, 0, 0, 0, 0, 0, 0x40, 0, 0, 0, 0x80, 'h'}, 14, 5), false, {}},
  };
  for (const packet_case &c : cases) {
    SCOPED_TRACE(c.name);
    bytes out;
    EXPECT_EQ(decode(c.block, &out), c.ok);
    if (c.ok) {
      EXPECT_EQ(out, c.chunk);
    }
  }
}
