// dsp/dsp_gain_factor.h: spectral gain factor of the MMSE amplitude estimator, shared by the
// echo canceller's residual-echo post-filter and noise reducer and the gain controller's noise
// reducer. A pure function of one float, no state, callable from any thread; it has no failure
// (every input, negative or not a number included, gives a finite factor or 1).
#pragma once
#include <math.h>

extern "C" {
// Factor applied to the Wiener gain L = xi / (xi + 1) at v = post * L: 1 for v < 0, a table
// interpolated at half steps over sqrt(v + 0.0001) below 9.5, and 1 + 0.1296 / v from 9.5 on.
float aecGainFactor(float v);
// G[k] = aecGainFactor(v[k]) for k < n, bit for bit, in a form the compiler vectorises (the
// per-bin loops of the post-filter and the noise reducers call it once per frame). v and G may
// be the same array.
void aecGainFactorBlock(const float *v, float *G, int n);
}

// T[i] holds the factor's numerator at v = i / 2. The interpolation reads T[i + 1] only for
// i <= 18, so T[20] completes the half-step grid but is never read.
static constexpr float kAecGainTable[21] = {
    0.82157f, 1.02017f, 1.20461f, 1.37534f, 1.53363f, 1.68092f, 1.81865f,
    1.94811f, 2.07038f, 2.18638f, 2.29688f, 2.40255f, 2.50391f, 2.60144f,
    2.69551f, 2.78647f, 2.87458f, 2.96015f, 3.04333f, 3.12431f, 3.20326f};

// aecGainFactor as an inline body, for the per-bin loops of the post-filter and the noise
// reducers (an out-of-line call per bin costs more than the factor itself); same operations in
// the same order, so the same float result.
static inline float aecGainFactorInline(float v) {
  // !(v >= 0) also sends a not-a-number argument here, where the table index would be undefined.
  if (!(v >= 0.f)) return 1.f;
  // i = floor(2v) > 18 exactly when v >= 9.5 (2v is exact in float); testing v keeps an
  // infinite argument away from the integer conversion. Tail: 1 + 0.1296 / v.
  if (v >= 9.5f) return 1.f + 0.1296f / v;
  const float v2 = 2.f * v;
  const int i = static_cast<int>(floorf(v2));
  const float t = v2 - static_cast<float>(i);
  // linear interpolation between the half-step entries, over sqrt(v + 0.0001)
  return ((1.f - t) * kAecGainTable[i] + t * kAecGainTable[i + 1]) / sqrtf(v + 0.0001f);
}
