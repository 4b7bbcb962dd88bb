// dsp/dsp_pcm.h: PCM samples as the processors exchange them, little-endian signed integers of 2
// bytes, or of 3 bytes (24-bit two's complement) when a processor's flag hdr is set, and the full
// scales that turn them into floats. Pure functions on caller buffers: no state, any thread; no
// failure (every float, not a number included, converts to a sample).
#pragma once
#include <stdint.h>

extern "C" {

/* Echo canceller full scale: 2^15 for 2-byte samples, 2^21 for 3-byte ones (not the 2^23 of the
   24-bit range: 3-byte input keeps three bits of headroom). */
inline int32_t aecFullScale(int bytes) { return bytes == 3 ? 2097152 : 32768; }
/* Its input scale 1 / full scale, exact in float: the echo canceller works at full scale 1.0. */
inline float aecInputScale(int bytes) { return 1.0f / static_cast<float>(aecFullScale(bytes)); }
/* Gain controller full scale: 32767 (2^15 - 1) for 2-byte, 2097151 (2^21 - 1) for 3-byte samples;
   its voice activity detector always works at the 2-byte scale. */
inline int32_t agcFullScale(int bytes) { return bytes == 3 ? 2097151 : 32767; }

/* The sample of `bytes` (2 or 3) bytes at p, sign-extended. */
inline int32_t dspPcmRead(const uint8_t *p, int bytes) {
  if (bytes == 2) return static_cast<int16_t>(static_cast<uint16_t>(p[0] | (p[1] << 8)));
  uint32_t u = static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16);
  if (u & 0x800000u) u |= 0xFF000000u;
  return static_cast<int32_t>(u);
}
/* The low `bytes` (2 or 3) bytes of v at p, least significant first. */
inline void dspPcmWrite(uint8_t *p, int32_t v, int bytes) {
  const uint32_t u = static_cast<uint32_t>(v);
  p[0] = static_cast<uint8_t>(u);
  p[1] = static_cast<uint8_t>(u >> 8);
  if (bytes == 3) p[2] = static_cast<uint8_t>(u >> 16);
}

/* Float samples (full scale 1.0) to the echo canceller's PCM: x*2^15 (or x*2^21 when hdr),
   truncated toward zero, saturated to 16 bits (or 24 bits), in 2 (or 3) bytes each, n samples. */
void aecPcmFromFloat(uint8_t *out, const float *x, int n, int hdr);
}
