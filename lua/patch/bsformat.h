// patch/bsformat.h: the BSDIFF43 container. A patch is the 16-byte magic, the new size as an
// 8-byte number, then one bzip2 stream whose body is a run of records (x, y, z as 8-byte numbers,
// x difference bytes, y extra bytes). Pure helpers on caller buffers; any thread; never fail.
#pragma once
#include <stdint.h>

static const char kBsdiffMagic[16] = {'E', 'N', 'D', 'S', 'L', 'E', 'Y', '/',
                                      'B', 'S', 'D', 'I', 'F', 'F', '4', '3'};
enum { kBsdiffHeaderSize = 24, kBsdiffRecordHead = 24 };

// Sign-magnitude, least significant byte first: bytes 0..6 and the low 7 bits of byte 7 hold
// |v| (63 bits), bit 7 of byte 7 is the sign. A set sign with a zero magnitude reads as 0.
static inline int64_t bs_num_read(const uint8_t b[8]) {
  uint64_t mag = b[7] & 0x7f;
  for (int i = 6; i >= 0; i--) mag = (mag << 8) | b[i];
  int64_t v = static_cast<int64_t>(mag);
  return (b[7] & 0x80) ? -v : v;
}

// Writes v in the encoding above; |v| is taken in unsigned arithmetic so no value overflows.
static inline void bs_num_write(int64_t v, uint8_t b[8]) {
  uint64_t mag = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  for (int i = 0; i < 8; i++) { b[i] = static_cast<uint8_t>(mag); mag >>= 8; }
  b[7] &= 0x7f;
  if (v < 0) b[7] |= 0x80;
}
