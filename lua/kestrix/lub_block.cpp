// Packet header: 3 bytes (flags, packed size, decoded size) while both sizes fit a byte, else 9 bytes
// (flags, packed size as 32-bit little-endian, decoded size as 32-bit little-endian). The packed size
// is the whole packet's length; readers take only the decoded size.
#include "lub_block.h"

#include <stdlib.h>
#include <string.h>

#include "lub_bytes.h"
#include "lub_cipher.h"
#include "lub_lz.h"

// Bits of the packet's first byte; they are independent, so a stored chunk can have the long
// header and a compressed one the short header.
static const uint8_t kCompressed = 1;
static const uint8_t kLongHeader = 2;
// A 4-byte match token yields 258 bytes, the most output any payload byte can account for.
static const int64_t kMaxExpansion = 65;


// The packet from the block: zero-pad to whole words, decipher, check the length word.
static int block_open(const uint8_t *block, int32_t block_len, const uint8_t key[16], uint8_t **plain,
                      int32_t *plain_len) {
  if (block == nullptr || block_len < 1) return -1;
  // Rounds up without forming block_len + 3, which could overflow: 10 bytes make 3 words, the last
  // one padded with two zeros from calloc.
  const int32_t n = block_len / 4 + (block_len % 4 != 0);
  uint8_t *bytes = static_cast<uint8_t *>(calloc(static_cast<size_t>(n), 4));
  uint32_t *v = static_cast<uint32_t *>(malloc(static_cast<size_t>(n) * 4));
  if (bytes == nullptr || v == nullptr) {
    free(bytes);
    free(v);
    return -1;
  }
  memcpy(bytes, block, static_cast<size_t>(block_len));
  for (int32_t i = 0; i < n; i++) v[i] = lub_le32(bytes + 4 * i);
  uint32_t k[4];
  lub_key_words(key, k);
  lub_xxtea_decipher(v, static_cast<size_t>(n), k);
  for (int32_t i = 0; i < n; i++) lub_put_le(bytes + 4 * i, v[i], 4);
  // Widened to 64 bits so that a length word with its top bit set stays a large positive number
  // and fails the range check.
  const int64_t L = v[n - 1];
  free(v);
  // The packet must fill the n - 1 words before the length word, with at most 3 bytes of padding:
  // for n = 5, L is 13 to 16. A wrong key normally shows up here, as the deciphered word is then
  // practically random.
  if (L < 4 * static_cast<int64_t>(n) - 7 || L > 4 * static_cast<int64_t>(n) - 4) {
    free(bytes);
    return -1;
  }
  *plain = bytes;
  *plain_len = static_cast<int32_t>(L);
  return 0;
}

// Every failure past block_open leaves out null and meets at one exit, so p is freed on each path
// and *chunk is written only on success.
int lub_block_decode(const uint8_t *block, int32_t block_len, const uint8_t key[16], uint8_t **chunk,
                     int32_t *chunk_len) {
  if (key == nullptr || chunk == nullptr || chunk_len == nullptr) return -1;
  uint8_t *p = nullptr;
  int32_t L = 0;
  if (block_open(block, block_len, key, &p, &L) != 0) return -1;
  uint8_t *out = nullptr;
  int32_t size = 0;
  if (L >= 1) {
    const int32_t hdr = (p[0] & kLongHeader) ? 9 : 3;
    // Must precede the size read, which touches p[8] with the long header and p[2] with the short
    // one.
    if (L >= hdr) {
      size = hdr == 9 ? static_cast<int32_t>(lub_le32(p + 5)) : p[2];
      const uint8_t *payload = p + hdr;
      const int32_t plen = L - hdr;
      // A stored payload may be longer than size, and the surplus is ignored. A long-header size
      // above INT32_MAX turns negative in the cast and fails size >= 1.
      if (size >= 1 && !(p[0] & kCompressed) && size <= plen) {
        out = static_cast<uint8_t *>(malloc(static_cast<size_t>(size)));
        if (out != nullptr) memcpy(out, payload, static_cast<size_t>(size));
      } else if (size >= 1 && (p[0] & kCompressed) && size <= kMaxExpansion * plen) {
        // The expansion limit was applied first, so a 10-byte payload can ask for at most 650
        // bytes. The product is 64-bit and can't overflow.
        out = static_cast<uint8_t *>(malloc(static_cast<size_t>(size)));
        if (out != nullptr && lub_lz_decompress(payload, plen, out, size) != 0) {
          free(out);
          out = nullptr;
        }
      }
    }
  }
  free(p);
  if (out == nullptr) return -1;
  *chunk = out;
  *chunk_len = size;
  return 0;
}

int lub_block_encode(const uint8_t *chunk, int32_t chunk_len, const uint8_t key[16], uint8_t **block,
                     int32_t *block_len) {
  // A chunk_len below 1 or above INT32_MAX / 2 gives a negative bound, which also keeps the size
  // sums below within int32_t.
  const int32_t bound = lub_lz_bound(chunk_len);
  if (chunk == nullptr || key == nullptr || block == nullptr || block_len == nullptr || bound < 0) return -1;
  uint8_t *packed = static_cast<uint8_t *>(malloc(static_cast<size_t>(bound)));
  if (packed == nullptr) return -1;
  const int32_t clen = lub_lz_compress(chunk, chunk_len, packed, bound);
  // Compression is kept only when it makes the payload strictly smaller; otherwise, or if the
  // compressor fails, the chunk is stored as it is.
  const bool compressed = clen > 0 && clen < chunk_len;
  const uint8_t *payload = compressed ? packed : chunk;
  const int32_t plen = compressed ? clen : chunk_len;
  // Both sizes must fit one byte. A stored chunk of 252 bytes gives a packet of 255 and the short
  // header; 253 bytes need the long one, making L = 262.
  const int32_t hdr = (plen + 3 <= 255 && chunk_len <= 255) ? 3 : 9;
  const int32_t L = hdr + plen;
  // L = 262 takes 66 words plus the length word, so n = 67 and the block is 268 bytes. L is at
  // least 4, so n is at least 2, the fewest words the cipher acts on.
  const int32_t n = (L + 3) / 4 + 1;  // the packet's words, then the length word
  uint8_t *bytes = static_cast<uint8_t *>(calloc(static_cast<size_t>(n), 4));
  uint32_t *v = static_cast<uint32_t *>(malloc(static_cast<size_t>(n) * 4));
  if (bytes == nullptr || v == nullptr) {
    free(packed);
    free(bytes);
    free(v);
    return -1;
  }
  bytes[0] = static_cast<uint8_t>((compressed ? kCompressed : 0) | (hdr == 9 ? kLongHeader : 0));
  if (hdr == 9) {
    lub_put_le(bytes + 1, static_cast<uint32_t>(L), 4);
    lub_put_le(bytes + 5, static_cast<uint32_t>(chunk_len), 4);
  } else {
    bytes[1] = static_cast<uint8_t>(L);
    bytes[2] = static_cast<uint8_t>(chunk_len);
  }
  // payload may point into packed, so packed can be freed only after this copy.
  memcpy(bytes + hdr, payload, static_cast<size_t>(plen));
  free(packed);
  lub_put_le(bytes + 4 * (n - 1), static_cast<uint32_t>(L), 4);
  for (int32_t i = 0; i < n; i++) v[i] = lub_le32(bytes + 4 * i);
  uint32_t k[4];
  lub_key_words(key, k);
  lub_xxtea_encipher(v, static_cast<size_t>(n), k);
  for (int32_t i = 0; i < n; i++) lub_put_le(bytes + 4 * i, v[i], 4);
  free(v);
  *block = bytes;
  *block_len = 4 * n;
  return 0;
}
