// Lub blocks and their compression, below the archive. Mode 0 decodes the input as an enciphered
// block. Mode 1 builds a packet (flags, decoded size and payload from the input), enciphers it
// with the module key and decodes it, so the fuzzer drives the decompressor through the decoder;
// the decoder must agree with the decompressor called directly, and an uncompressed packet gives
// its payload. Mode 2 round-trips the input through the compressor and through block encoding.
#include "fuzz_support.h"
#include "kestrix_key.h"
#include "lub_block.h"
#include "lub_bytes.h"
#include "lub_cipher.h"
#include "lub_lz.h"

namespace {

// The block of a packet: its words, the length word, enciphered.
std::string encipher(const std::string &packet) {
  const size_t n = (packet.size() + 3) / 4 + 1;
  std::string bytes(4 * n, '\0');
  memcpy(&bytes[0], packet.data(), packet.size());
  lub_put_le(reinterpret_cast<uint8_t *>(&bytes[4 * (n - 1)]), static_cast<uint32_t>(packet.size()), 4);
  std::vector<uint32_t> v(n);
  for (size_t i = 0; i < n; i++) v[i] = lub_le32(reinterpret_cast<const uint8_t *>(bytes.data()) + 4 * i);
  uint32_t k[4];
  lub_key_words(kestrix_default_key, k);
  lub_xxtea_encipher(v.data(), n, k);
  for (size_t i = 0; i < n; i++) lub_put_le(reinterpret_cast<uint8_t *>(&bytes[4 * i]), v[i], 4);
  return bytes;
}

bool decode(const std::string &block, std::string *chunk) {
  uint8_t *c = nullptr;
  int32_t len = -1;
  const int rc = lub_block_decode(reinterpret_cast<const uint8_t *>(block.data()), static_cast<int32_t>(block.size()),
                                  kestrix_default_key, &c, &len);
  return fuzz_take_chunk(rc, c, len, chunk);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz_reader in{data, size};
  const uint8_t mode = in.u8() % 3;
  std::string chunk;
  if (mode == 0) {
    decode(in.rest(), &chunk);
  } else if (mode == 1) {
    const uint8_t flags = in.u8() & 3;
    const bool compressed = flags & 1, longHeader = flags & 2;
    const int32_t decoded = longHeader ? static_cast<int32_t>(in.u32() % (1u << 20)) : in.u8();
    const std::string payload = in.rest();
    std::string packet(longHeader ? 9 : 3, '\0');
    packet[0] = static_cast<char>(flags);
    if (longHeader) lub_put_le(reinterpret_cast<uint8_t *>(&packet[5]), static_cast<uint32_t>(decoded), 4);
    else packet[2] = static_cast<char>(decoded);
    packet += payload;
    const bool ok = decode(encipher(packet), &chunk);
    if (ok) FUZZ_CHECK(static_cast<int32_t>(chunk.size()) == decoded);
    if (!compressed) {
      FUZZ_CHECK(ok == (decoded >= 1 && static_cast<size_t>(decoded) <= payload.size()));
      if (ok) FUZZ_CHECK(chunk == payload.substr(0, static_cast<size_t>(decoded)));
    } else if (decoded >= 1 && static_cast<int64_t>(decoded) <= 65 * static_cast<int64_t>(payload.size())) {
      std::string direct(static_cast<size_t>(decoded), '\0');
      const int rc = lub_lz_decompress(reinterpret_cast<const uint8_t *>(payload.data()),
                                       static_cast<int32_t>(payload.size()), reinterpret_cast<uint8_t *>(&direct[0]),
                                       decoded);
      FUZZ_CHECK((rc == 0) == ok);
      if (ok) FUZZ_CHECK(direct == chunk);
    } else {
      FUZZ_CHECK(!ok);
    }
  } else {
    const std::string plain = in.rest();
    if (plain.empty()) return 0;
    const int32_t len = static_cast<int32_t>(plain.size());
    const int32_t bound = lub_lz_bound(len);
    FUZZ_CHECK(bound > 0);
    std::string packed(static_cast<size_t>(bound), '\0');
    const int32_t plen = lub_lz_compress(reinterpret_cast<const uint8_t *>(plain.data()), len,
                                         reinterpret_cast<uint8_t *>(&packed[0]), bound);
    FUZZ_CHECK(plen > 0 && plen <= bound);
    std::string back(plain.size(), '\0');
    FUZZ_CHECK(lub_lz_decompress(reinterpret_cast<const uint8_t *>(packed.data()), plen,
                                 reinterpret_cast<uint8_t *>(&back[0]), len) == 0);
    FUZZ_CHECK(back == plain);
    uint8_t *block = nullptr;
    int32_t block_len = 0;
    FUZZ_CHECK(lub_block_encode(reinterpret_cast<const uint8_t *>(plain.data()), len, kestrix_default_key, &block,
                                &block_len) == 0);
    const std::string b(reinterpret_cast<char *>(block), static_cast<size_t>(block_len));
    free(block);
    FUZZ_CHECK(decode(b, &chunk) && chunk == plain);
  }
  return 0;
}
