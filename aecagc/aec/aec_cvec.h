// aec/aec_cvec.h: four-lane float vectors for the echo canceller's per-bin loops over interleaved
// complex arrays ((re, im) pairs, as the transforms write them): SSE2 on x86-64, NEON on ARM,
// four plain floats elsewhere. Every operation is one IEEE single-precision operation per lane
// (no fused multiply-add), so a loop written with them gives, bit for bit, what the same formula
// gives in plain scalar code; only NEON flushes subnormal operands and results to zero. Loads and
// stores need 4-byte alignment only. aecV4AddMul and aecV4SubMul round the product and then the
// sum, as a product and a sum do: one instruction on 32-bit ARM (VMLA and VMLS are not fused),
// two elsewhere. Header only, no state; any thread.
#pragma once

#if defined(__SSE2__)
#include <emmintrin.h>
typedef __m128 aecV4;
#elif defined(__ARM_NEON) || defined(__ARM_NEON__)
#include <arm_neon.h>
typedef float32x4_t aecV4;
#else
typedef struct {
  float v[4];
} aecV4;
#endif

// Lanes per vector: a loop takes AEC_V4 elements per step and finishes the rest in scalar code.
enum { AEC_V4 = 4 };

#if defined(__SSE2__)
static inline aecV4 aecV4Set(float a) { return _mm_set1_ps(a); }
static inline aecV4 aecV4Load(const float *p) { return _mm_loadu_ps(p); }
static inline void aecV4Store(float *p, aecV4 a) { _mm_storeu_ps(p, a); }
static inline aecV4 aecV4Add(aecV4 a, aecV4 b) { return _mm_add_ps(a, b); }
static inline aecV4 aecV4Sub(aecV4 a, aecV4 b) { return _mm_sub_ps(a, b); }
static inline aecV4 aecV4Mul(aecV4 a, aecV4 b) { return _mm_mul_ps(a, b); }
static inline aecV4 aecV4AddMul(aecV4 s, aecV4 a, aecV4 b) { return _mm_add_ps(s, _mm_mul_ps(a, b)); }
static inline aecV4 aecV4SubMul(aecV4 s, aecV4 a, aecV4 b) { return _mm_sub_ps(s, _mm_mul_ps(a, b)); }
// Two interleaved complex values (a0 + j a1, a2 + j a3): real and imaginary parts swapped in
// each, (a1, a0, a3, a2); and the two values in reverse order, (a2, a3, a0, a1), for a run of
// bins read or written from its mirror end.
static inline aecV4 aecV4CpxSwap(aecV4 a) { return _mm_shuffle_ps(a, a, _MM_SHUFFLE(2, 3, 0, 1)); }
static inline aecV4 aecV4CpxRev(aecV4 a) { return _mm_shuffle_ps(a, a, _MM_SHUFFLE(1, 0, 3, 2)); }
// Four complex values at p (8 floats) split into their real and imaginary parts, and back.
static inline void aecV4LoadCpx(const float *p, aecV4 *re, aecV4 *im) {
  const __m128 a = _mm_loadu_ps(p), b = _mm_loadu_ps(p + 4);
  *re = _mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0));
  *im = _mm_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1));
}
static inline void aecV4StoreCpx(float *p, aecV4 re, aecV4 im) {
  _mm_storeu_ps(p, _mm_unpacklo_ps(re, im));
  _mm_storeu_ps(p + 4, _mm_unpackhi_ps(re, im));
}
#elif defined(__ARM_NEON) || defined(__ARM_NEON__)
static inline aecV4 aecV4Set(float a) { return vdupq_n_f32(a); }
static inline aecV4 aecV4Load(const float *p) { return vld1q_f32(p); }
static inline void aecV4Store(float *p, aecV4 a) { vst1q_f32(p, a); }
static inline aecV4 aecV4Add(aecV4 a, aecV4 b) { return vaddq_f32(a, b); }
static inline aecV4 aecV4Sub(aecV4 a, aecV4 b) { return vsubq_f32(a, b); }
static inline aecV4 aecV4Mul(aecV4 a, aecV4 b) { return vmulq_f32(a, b); }
static inline aecV4 aecV4AddMul(aecV4 s, aecV4 a, aecV4 b) { return vmlaq_f32(s, a, b); }
static inline aecV4 aecV4SubMul(aecV4 s, aecV4 a, aecV4 b) { return vmlsq_f32(s, a, b); }
static inline aecV4 aecV4CpxSwap(aecV4 a) { return vrev64q_f32(a); }
static inline aecV4 aecV4CpxRev(aecV4 a) { return vextq_f32(a, a, 2); }
static inline void aecV4LoadCpx(const float *p, aecV4 *re, aecV4 *im) {
  const float32x4x2_t v = vld2q_f32(p);
  *re = v.val[0];
  *im = v.val[1];
}
static inline void aecV4StoreCpx(float *p, aecV4 re, aecV4 im) {
  float32x4x2_t v;
  v.val[0] = re;
  v.val[1] = im;
  vst2q_f32(p, v);
}
#else
static inline aecV4 aecV4Set(float a) { return aecV4{{a, a, a, a}}; }
static inline aecV4 aecV4Load(const float *p) { return aecV4{{p[0], p[1], p[2], p[3]}}; }
static inline void aecV4Store(float *p, aecV4 a) {
  for (int l = 0; l < 4; l++) p[l] = a.v[l];
}
static inline aecV4 aecV4Add(aecV4 a, aecV4 b) { return aecV4{{a.v[0] + b.v[0], a.v[1] + b.v[1], a.v[2] + b.v[2], a.v[3] + b.v[3]}}; }
static inline aecV4 aecV4Sub(aecV4 a, aecV4 b) { return aecV4{{a.v[0] - b.v[0], a.v[1] - b.v[1], a.v[2] - b.v[2], a.v[3] - b.v[3]}}; }
static inline aecV4 aecV4Mul(aecV4 a, aecV4 b) { return aecV4{{a.v[0] * b.v[0], a.v[1] * b.v[1], a.v[2] * b.v[2], a.v[3] * b.v[3]}}; }
static inline aecV4 aecV4AddMul(aecV4 s, aecV4 a, aecV4 b) { return aecV4Add(s, aecV4Mul(a, b)); }
static inline aecV4 aecV4SubMul(aecV4 s, aecV4 a, aecV4 b) { return aecV4Sub(s, aecV4Mul(a, b)); }
static inline aecV4 aecV4CpxSwap(aecV4 a) { return aecV4{{a.v[1], a.v[0], a.v[3], a.v[2]}}; }
static inline aecV4 aecV4CpxRev(aecV4 a) { return aecV4{{a.v[2], a.v[3], a.v[0], a.v[1]}}; }
static inline void aecV4LoadCpx(const float *p, aecV4 *re, aecV4 *im) {
  *re = aecV4{{p[0], p[2], p[4], p[6]}};
  *im = aecV4{{p[1], p[3], p[5], p[7]}};
}
static inline void aecV4StoreCpx(float *p, aecV4 re, aecV4 im) {
  for (int l = 0; l < 4; l++) {
    p[2 * l] = re.v[l];
    p[2 * l + 1] = im.v[l];
  }
}
#endif

#include <stdint.h>

// Start of a buffer of `used` bytes inside an allocation p of `have` bytes: the first 64-byte
// boundary when the buffer still fits there, else p. The real transforms run in place on
// 64-byte aligned buffers (the widest vectors any backend uses) and copy otherwise; the spectra
// are allocated N complex with K = N/2 + 1 used, so they have the room.
static inline void *aecCvecPlace(void *p, uint32_t used, uint32_t have) {
  const uintptr_t a = (reinterpret_cast<uintptr_t>(p) + 63u) & ~static_cast<uintptr_t>(63u);
  return a + used <= reinterpret_cast<uintptr_t>(p) + have ? reinterpret_cast<void *>(a) : p;
}
