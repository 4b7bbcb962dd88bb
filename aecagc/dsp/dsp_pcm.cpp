#include "dsp/dsp_pcm.h"

void aecPcmFromFloat(uint8_t *out, const float *x, int n, int hdr) {
  // The float-to-int32 conversion truncates toward zero and saturates (not a number gives 0), as
  // the ARM VCVT instruction does. The result saturates again at the sample width (16 bits, or
  // 24 bits in 3 bytes): its low bytes alone would turn a sample beyond full scale into one of
  // the opposite sign.
  const int b = hdr ? 3 : 2;
  const float scale = static_cast<float>(aecFullScale(b));
  const int32_t hi = hdr ? 8388607 : 32767, lo = -hi - 1;
  for (int i = 0; i < n; i++) {
    const float v = x[i] * scale;
    int32_t q;
    if (v != v) q = 0;
    else if (v >= 2147483648.0f) q = INT32_MAX;
    else if (v <= -2147483648.0f) q = INT32_MIN;
    else q = static_cast<int32_t>(v);
    if (q > hi) q = hi;
    if (q < lo) q = lo;
    dspPcmWrite(out + b * i, q, b);
  }
}
