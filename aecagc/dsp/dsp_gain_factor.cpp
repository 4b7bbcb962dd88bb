#include "dsp/dsp_gain_factor.h"

#include <math.h>
#include <string.h>

// T[i] holds the factor's numerator at v = i / 2. The interpolation reads T[i + 1] only for
// i <= 18, so T[20] completes the half-step grid but is never read.
static constexpr float kAecGainTable[21] = {
    0.82157f, 1.02017f, 1.20461f, 1.37534f, 1.53363f, 1.68092f, 1.81865f,
    1.94811f, 2.07038f, 2.18638f, 2.29688f, 2.40255f, 2.50391f, 2.60144f,
    2.69551f, 2.78647f, 2.87458f, 2.96015f, 3.04333f, 3.12431f, 3.20326f};

float aecGainFactor(float v) {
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

// The branches of aecGainFactor as selects: every bin computes both the table branch on a
// safe argument (0 outside [0, 9.5)) and the tail on a safe divisor (1 below 9.5), then picks.
// For v in [0, 9.5) the table branch runs the same operations on the same value, and there
// (int)(2v) is floor(2v), so each result is the scalar one. The table look-up is a pass of its
// own over a chunk (two reads per bin, which no vector unit of the baseline ISA gathers), so the
// arithmetic before and after it vectorises; the chunk lives on the stack.
// Rows (T[i], T[i + 1]) for i = 0 .. 19: both entries of one interpolation in one 8-byte read.
struct GainPairs {
  float v[20][2];
};
static constexpr GainPairs gainPairs() {
  GainPairs p{};
  for (int i = 0; i < 20; ++i) {
    p.v[i][0] = kAecGainTable[i];
    p.v[i][1] = kAecGainTable[i + 1];
  }
  return p;
}
static constexpr GainPairs kGainPairs = gainPairs();

void aecGainFactorBlock(const float *v, float *G, int n) {
  enum { kChunk = 64 };
  float t[kChunk], lh[2 * kChunk];  // lh: the pair (T[i], T[i + 1]) of each bin
  int idx[kChunk];
  for (int k0 = 0; k0 < n; k0 += kChunk) {
    const int m = n - k0 < kChunk ? n - k0 : kChunk;
    const float *x = v + k0;
    for (int k = 0; k < m; ++k) {
      const bool table = (x[k] >= 0.f) & (x[k] < 9.5f);  // false for not a number
      const float v2 = 2.f * (table ? x[k] : 0.f);
      idx[k] = static_cast<int>(v2);
      t[k] = v2 - static_cast<float>(idx[k]);
    }
    for (int k = 0; k < m; ++k) memcpy(lh + 2 * k, kGainPairs.v[idx[k]], sizeof kGainPairs.v[0]);
    for (int k = 0; k < m; ++k) {
      const float u = x[k];
      const bool table = (u >= 0.f) & (u < 9.5f), tail = u >= 9.5f;
      const float us = table ? u : 0.f, ud = tail ? u : 1.f;
      const float gTable = ((1.f - t[k]) * lh[2 * k] + t[k] * lh[2 * k + 1]) / sqrtf(us + 0.0001f);
      const float gTail = 1.f + 0.1296f / ud;
      const float gOut = tail ? gTail : 1.f;
      G[k0 + k] = table ? gTable : gOut;
    }
  }
}
