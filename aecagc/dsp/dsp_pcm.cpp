#include "dsp/dsp_pcm.h"

void aecPcmFromFloat(uint8_t *out, const float *x, int n, int hdr) {
  // The float-to-int32 conversion truncates toward zero and saturates (not a number gives 0), as
  // the ARM VCVT instruction does. The result saturates again at the sample width (16 bits, or
  // 24 bits in 3 bytes): its low bytes alone would turn a sample beyond full scale into one of
  // the opposite sign. Both saturations are one clamp to [lo, hi] taken in float before the
  // truncation (both limits are exact floats, and a value between a limit and the next integer
  // beyond it truncates to that limit either way), so that the loop is selects and vectorises;
  // the bytes are written in a pass of their own over a chunk of samples on the stack.
  const int b = hdr ? 3 : 2;
  const float scale = static_cast<float>(aecFullScale(b));
  const float hi = hdr ? 8388607.0f : 32767.0f, lo = -hi - 1.0f;
  enum { kChunk = 64 };
  int32_t q[kChunk];
  for (int i0 = 0; i0 < n; i0 += kChunk) {
    const int m = n - i0 < kChunk ? n - i0 : kChunk;
    for (int i = 0; i < m; i++) {
      const float v = x[i0 + i] * scale;
      const float above = v > hi ? hi : v;
      const float c = above < lo ? lo : above;
      q[i] = static_cast<int32_t>(v != v ? 0.0f : c);
    }
    uint8_t *o = out + b * i0;
    if (b == 2) {
      for (int i = 0; i < m; i++) {
        o[2 * i] = static_cast<uint8_t>(q[i]);
        o[2 * i + 1] = static_cast<uint8_t>(q[i] >> 8);
      }
    } else {
      for (int i = 0; i < m; i++) dspPcmWrite(o + 3 * i, q[i], 3);
    }
  }
}
