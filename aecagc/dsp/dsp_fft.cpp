// dsp/dsp_fft.cpp: the real transforms on the backend the build chose (DSP_FFT_KISS, DSP_FFT_NE10
// or DSP_FFT_AVTX). Each backend computes the unscaled forward to N/2 + 1 bins; the layer forces
// the imaginary parts of bins 0 and N/2 to exact zeros. KISS's inverse is unscaled, reads only
// bins 0 .. N/2, ignores those two imaginary parts and leaves its input alone, so it is called
// directly. Ne10's inverse may overwrite its input or read those parts, so it works on the state's
// own copy of the half spectrum with both imaginary parts zeroed. On av_tx the layer builds the
// real transform of N points from av_tx's complex transform of M = N/2 points (its real transform
// is about twice as slow here: its split pass is plain C, where the complex kernels are the SIMD
// ones) and does the split itself, in the layer's own pass (below, avtxSplit and avtxMerge). av_tx
// wants its buffers aligned for the widest vectors of the CPU (32 or 64 bytes; its unaligned mode
// runs at half speed or worse), so a caller's buffer that is not goes through the state's aligned
// one. No backend but KISS has a 2-point real transform, which the layer does itself:
// X0 = x0 + x1, X1 = x0 - x1 and back.
#include "dsp/dsp_fft.h"

#include <math.h>
#include <stdlib.h>
#include <string.h>

#include "platform/platform_alloc.h"

#if defined(DSP_FFT_KISS)
#include <kissfft/kiss_fftr.h>
#elif defined(DSP_FFT_NE10)
#include <NE10.h>
#if defined(__ARM_NEON) || defined(__ARM_NEON__)
#include <arm_neon.h>
#endif
#elif defined(DSP_FFT_AVTX)
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
extern "C" {
#include <libavutil/cpu.h>
#include <libavutil/mem.h>
#include <libavutil/tx.h>
}
#else
#error "no transform backend: define DSP_FFT_KISS, DSP_FFT_NE10 or DSP_FFT_AVTX"
#endif

struct DspFft {
  uint32_t N;
  int inverse;
  float *bins;  /* N + 2 floats (not used by KISS): Ne10's inverse copy of its input; on av_tx the
                   aligned copy of an unaligned forward input, or the inverse's merged spectrum */
#if defined(DSP_FFT_KISS)
  kiss_fftr_cfg cfg;
#elif defined(DSP_FFT_NE10)
  ne10_fft_r2c_cfg_float32_t cfg;  /* serves both directions */
#elif defined(DSP_FFT_AVTX)
  AVTXContext *ctx;  /* complex transform of M = N/2 points, in the state's direction */
  av_tx_fn fn;
  float *work;       /* N + 2 floats, aligned: the complex transform's spectrum or output */
  float *tw;         /* N floats, aligned: W^k = e^(-j2pi k/N), k = 0 .. M-1, interleaved */
  uintptr_t alignMask;
#endif
};

#if defined(DSP_FFT_AVTX)
static bool alignedTo(uintptr_t mask, const float *p) { return (reinterpret_cast<uintptr_t>(p) & mask) == 0; }
static bool aligned(const DspFft *st, const float *p) { return alignedTo(st->alignMask, p); }

// Real transform of N = 2M points from one complex transform of M points (Cooley, Lewis and
// Welch, "The fast Fourier transform algorithm: programming considerations in the calculation of
// sine, cosine and Laplace transforms", J. Sound Vib. 1970). Forward: z[n] = x[2n] + j x[2n+1]
// has Z = DFT_M(z) = Xe + j Xo, the transforms of the even and the odd samples, so with
// A = Z[k], B = Z[M-k], W = e^(-j2pi/N), S = A + conj B = 2 Xe[k], Q = A - conj B = 2j Xo[k]:
//   2T = 2 W^k Xo[k] = -j W^k Q = (Wr Qi + Wi Qr, Wi Qi - Wr Qr),
//   X[k] = (S + 2T) / 2,  X[M-k] = conj(S - 2T) / 2,  X[0] = Re Z0 + Im Z0,  X[M] = Re Z0 - Im Z0.
// Inverse, from bins 0 .. M (imaginary parts of 0 and M not read), with A = X[k], B = X[M-k],
// P = A + conj B, Q = A - conj B:
//   U = j conj(W^k) Q = (Wi Qr - Wr Qi, Wr Qr + Wi Qi),  Z[k] = P + U,  Z[M-k] = conj(P - U),
//   Z[0] = (X0 + XM) + j (X0 - XM),
// is 2 DFT_M(z) of the z above, so the unscaled inverse of M points gives N z: x[2n] = Re,
// x[2n+1] = Im, the unscaled inverse of N points. The SSE2 steps take the same operations in the
// same order as the scalar form, so every bin rounds alike.
// One pass serves both directions: with S = A + conj B, Q = A - conj B and the rotated term
// R = (Wi Qr + sr Wr Qi, Wi Qi + si Wr Qr), where (sr, si) = (1, -1) gives 2T and (-1, 1) gives U,
// out[k] = c (S + R) and out[M-k] = c conj(S - R), c = 1/2 forward and 1 inverse (products by
// +-1 and by 1/2 are exact, so each direction rounds as its formula above).
static inline void foldBin(const float *in, const float *W, float *out, uint32_t k, uint32_t M, float sr, float si,
                           float c) {
  const float Ar = in[2 * k], Ai = in[2 * k + 1], Br = in[2 * (M - k)], Bi = in[2 * (M - k) + 1];
  const float Sr = Ar + Br, Si = Ai - Bi, Qr = Ar - Br, Qi = Ai + Bi;
  const float Wr = W[2 * k], Wi = W[2 * k + 1];
  const float Rr = Wi * Qr + sr * (Wr * Qi), Ri = Wi * Qi + si * (Wr * Qr);
  out[2 * k] = c * (Sr + Rr);
  out[2 * k + 1] = c * (Si + Ri);
  out[2 * (M - k)] = c * (Sr - Rr);
  out[2 * (M - k) + 1] = c * (Ri - Si);
}

// Bins 1 .. M/2 and their mirrors; bins 0 and M are each direction's own.
static void avtxFold(const float *__restrict in, const float *__restrict W, float *__restrict out, uint32_t M,
                     bool inverse) {
  const float sr = inverse ? -1.0f : 1.0f, c = inverse ? 1.0f : 0.5f;
  uint32_t k = 1;
#if defined(__SSE2__)
  // Bins k, k + 1 and their mirrors M - k, M - k - 1 per step, the mirrors' halves swapped into
  // the same lane order; the sign of R's real or imaginary lanes by a sign-bit mask.
  const __m128 imNeg = _mm_set_ps(-0.0f, 0.0f, -0.0f, 0.0f), reNeg = _mm_set_ps(0.0f, -0.0f, 0.0f, -0.0f);
  const __m128 rotNeg = inverse ? reNeg : imNeg, vc = _mm_set1_ps(c);
  for (; k + 1 <= M / 2; k += 2) {
    const __m128 A = _mm_loadu_ps(in + 2 * k), b = _mm_loadu_ps(in + 2 * (M - k - 1));
    const __m128 Bc = _mm_xor_ps(_mm_shuffle_ps(b, b, _MM_SHUFFLE(1, 0, 3, 2)), imNeg);
    const __m128 S = _mm_add_ps(A, Bc), Q = _mm_sub_ps(A, Bc);
    const __m128 w = _mm_loadu_ps(W + 2 * k);
    const __m128 Wr = _mm_shuffle_ps(w, w, _MM_SHUFFLE(2, 2, 0, 0)), Wi = _mm_shuffle_ps(w, w, _MM_SHUFFLE(3, 3, 1, 1));
    const __m128 Qs = _mm_shuffle_ps(Q, Q, _MM_SHUFFLE(2, 3, 0, 1));
    const __m128 R = _mm_add_ps(_mm_mul_ps(Wi, Q), _mm_xor_ps(_mm_mul_ps(Wr, Qs), rotNeg));
    const __m128 hi = _mm_mul_ps(vc, _mm_xor_ps(_mm_sub_ps(S, R), imNeg));  // (Sr - Rr, Ri - Si)
    _mm_storeu_ps(out + 2 * k, _mm_mul_ps(vc, _mm_add_ps(S, R)));
    _mm_storeu_ps(out + 2 * (M - k - 1), _mm_shuffle_ps(hi, hi, _MM_SHUFFLE(1, 0, 3, 2)));
  }
#endif
  for (; k <= M / 2; k++) foldBin(in, W, out, k, M, sr, -sr, c);
}

static void avtxSplit(const float *__restrict Z, const float *__restrict W, float *__restrict X, uint32_t M) {
  X[0] = Z[0] + Z[1];
  X[2 * M] = Z[0] - Z[1];
  avtxFold(Z, W, X, M, false);
}

static void avtxMerge(const float *__restrict X, const float *__restrict W, float *__restrict Z, uint32_t M) {
  Z[0] = X[0] + X[2 * M];
  Z[1] = X[0] - X[2 * M];
  avtxFold(X, W, Z, M, true);
}
#endif

#if defined(DSP_FFT_NE10)
// ne10_init() picks the NEON or plain C kernels by reading /proc/cpuinfo; on a device with a long
// cpuinfo it fails and leaves its function pointers null. The kernels are chosen here instead, by
// the instruction set the build targets (Android's 32-bit ABI has NEON; the armhf build uses
// -mfpu=neon). Ne10's float inverse carries the 1/N itself; the layer takes it back out with a
// factor N, exact for a power of two.
#if defined(__ARM_NEON) || defined(__ARM_NEON__)
static void ne10Forward(ne10_fft_cpx_float32_t *out, ne10_float32_t *in, ne10_fft_r2c_cfg_float32_t cfg) {
  ne10_fft_r2c_1d_float32_neon(out, in, cfg);
}
static void ne10Inverse(ne10_float32_t *out, ne10_fft_cpx_float32_t *in, ne10_fft_r2c_cfg_float32_t cfg) {
  ne10_fft_c2r_1d_float32_neon(out, in, cfg);
}
#else
static void ne10Forward(ne10_fft_cpx_float32_t *out, ne10_float32_t *in, ne10_fft_r2c_cfg_float32_t cfg) {
  ne10_fft_r2c_1d_float32_c(out, in, cfg);
}
static void ne10Inverse(ne10_float32_t *out, ne10_fft_cpx_float32_t *in, ne10_fft_r2c_cfg_float32_t cfg) {
  ne10_fft_c2r_1d_float32_c(out, in, cfg);
}
#endif
#endif

// The sizes both kinds of state take: powers of two from 2 to 2^20.
static bool sizeOk(uint32_t N) { return N >= 2 && N <= (1u << 20) && (N & (N - 1)) == 0; }

const char *dspFftBackend(void) {
#if defined(DSP_FFT_KISS)
  return "kiss";
#elif defined(DSP_FFT_NE10)
  return "ne10";
#else
  return "avtx";
#endif
}

DspFft *dspFftNew(uint32_t N, int inverse) {
  if (!sizeOk(N)) return nullptr;
  DspFft *st = static_cast<DspFft *>(platform_calloc(1, sizeof(DspFft)));
  if (st == nullptr) return nullptr;
  st->N = N;
  st->inverse = inverse != 0;
  bool ok;
#if defined(DSP_FFT_KISS)
  st->cfg = kiss_fftr_alloc(static_cast<int>(N), st->inverse, nullptr, nullptr);
  ok = st->cfg != nullptr;
#elif defined(DSP_FFT_NE10)
  st->bins = static_cast<float *>(platform_malloc((N + 2) * sizeof(float)));
  // Ne10's plain C kernels corrupt the heap at 2 points; that size is computed here (below)
  if (N > 2) st->cfg = ne10_fft_alloc_r2c_float32(static_cast<ne10_int32_t>(N));
  ok = st->bins != nullptr && (N == 2 || st->cfg != nullptr);
#else
  // av_malloc aligns to the widest vectors the build of libavutil knows
  st->bins = static_cast<float *>(av_malloc((N + 2) * sizeof(float)));
  st->work = static_cast<float *>(av_malloc((N + 2) * sizeof(float)));
  st->tw = static_cast<float *>(av_malloc(N * sizeof(float)));
  st->alignMask = static_cast<uintptr_t>(av_cpu_max_align()) - 1;
  const float scale = 1.0f;  // unscaled both ways (av_tx takes no other for complex transforms)
  ok = st->bins != nullptr && st->work != nullptr && st->tw != nullptr &&
       (N == 2 || av_tx_init(&st->ctx, &st->fn, AV_TX_FLOAT_FFT, st->inverse, static_cast<int>(N / 2), &scale, 0) == 0);
  for (uint32_t k = 0; ok && k < N / 2; k++) {  // the twiddles in double, rounded once
    const double ph = -2.0 * M_PI * static_cast<double>(k) / static_cast<double>(N);
    // W^(N/4) = -j exactly, so that bin N/4 comes out the same from either side of its pair
    st->tw[2 * k] = 4 * k == N ? 0.0f : static_cast<float>(cos(ph));
    st->tw[2 * k + 1] = static_cast<float>(sin(ph));
  }
#endif
  if (!ok) {
    dspFftDelete(st);
    return nullptr;
  }
  return st;
}

void dspFftForward(DspFft *st, const float *x, float *X) {
#if defined(DSP_FFT_KISS)
  kiss_fftr(st->cfg, x, reinterpret_cast<kiss_fft_cpx *>(X));
#else
  if (st->N == 2) {  // X0 = x0 + x1, X1 = x0 - x1
    X[0] = x[0] + x[1];
    X[2] = x[0] - x[1];
#if defined(DSP_FFT_NE10)
  } else {
    // the forward kernels read their input without writing it; the pointer is not const in Ne10
    ne10Forward(reinterpret_cast<ne10_fft_cpx_float32_t *>(X), const_cast<float *>(x), st->cfg);
  }
#else
  } else {
    // x read as M complex samples, through the state's buffer only if not aligned (the complex
    // kernels read their input without writing it); the split writes X at any alignment
    float *in = const_cast<float *>(x);
    if (!aligned(st, x)) {
      in = st->bins;
      memcpy(in, x, st->N * sizeof(float));
    }
    st->fn(st->ctx, st->work, in, 2 * sizeof(float));
    avtxSplit(st->work, st->tw, X, st->N / 2);
  }
#endif
#endif
  X[1] = 0.0f;  // DC and Nyquist bins of a real signal are real
  X[st->N + 1] = 0.0f;
}

void dspFftInverse(DspFft *st, const float *X, float *x) {
#if defined(DSP_FFT_KISS)
  kiss_fftri(st->cfg, reinterpret_cast<const kiss_fft_cpx *>(X), x);
#else
  const uint32_t N = st->N;
  if (N == 2) {  // unscaled: x0 = X0 + X1, x1 = X0 - X1
    x[0] = X[0] + X[2];
    x[1] = X[0] - X[2];
    return;
  }
#if defined(DSP_FFT_NE10)
  memcpy(st->bins, X, (N + 2) * sizeof(float));
  st->bins[1] = 0.0f;
  st->bins[N + 1] = 0.0f;
  ne10Inverse(x, reinterpret_cast<ne10_fft_cpx_float32_t *>(st->bins), st->cfg);
  const float n = static_cast<float>(N);
  uint32_t i = 0;
#if defined(__ARM_NEON) || defined(__ARM_NEON__)
  // Four lanes at a time (the compiler does not vectorise float on NEON by itself). A product
  // by a power of two is exact, or infinite, in both units; the one difference is that NEON
  // flushes a subnormal kernel output to 0 where the scalar unit would give x*N < 2^-117,
  // which lies far below the resolution of any sample.
  const float32x4_t vn = vdupq_n_f32(n);
  for (; i + 4 <= N; i += 4) vst1q_f32(x + i, vmulq_f32(vld1q_f32(x + i), vn));
#endif
  for (; i < N; i++) x[i] = x[i] * n;
#else
  // the merge reads the caller's spectrum and writes the state's buffer, so X stays as it was
  avtxMerge(X, st->tw, st->bins, N / 2);
  if (aligned(st, x)) {
    st->fn(st->ctx, x, st->bins, 2 * sizeof(float));
  } else {
    st->fn(st->ctx, st->work, st->bins, 2 * sizeof(float));
    memcpy(x, st->work, N * sizeof(float));
  }
#endif
#endif
}

uint32_t dspFftPoints(const DspFft *st) { return st->N; }

void dspFftDelete(DspFft *st) {
  if (st == nullptr) return;
#if defined(DSP_FFT_KISS)
  kiss_fftr_free(st->cfg);
#elif defined(DSP_FFT_NE10)
  if (st->cfg != nullptr) ne10_fft_destroy_r2c_float32(st->cfg);
  platform_free(st->bins);
#else
  av_tx_uninit(&st->ctx);
  av_free(st->bins);
  av_free(st->work);
  av_free(st->tw);
#endif
  platform_free(st);
}

// The complex transforms. KISS's are unscaled both ways and read their input without writing it,
// so they are called directly. Ne10's inverse carries the 1/N, as its real one does, and the layer
// takes it back out with the same exact factor N. av_tx runs its complex transform of N points
// unscaled (scale 1) on aligned buffers, through the state's own when the caller's are not. At 2
// points no backend but KISS is used: Z0 = z0 + z1, Z1 = z0 - z1, either direction.
struct DspCfft {
  uint32_t N;
  int inverse;
#if defined(DSP_FFT_KISS)
  kiss_fft_cfg cfg;
#elif defined(DSP_FFT_NE10)
  ne10_fft_cfg_float32_t cfg;  /* serves both directions */
#elif defined(DSP_FFT_AVTX)
  AVTXContext *ctx;  /* complex transform of N points, in the state's direction */
  av_tx_fn fn;
  float *in;         /* 2N floats, aligned: copy of an unaligned input */
  float *out;        /* 2N floats, aligned: output for an unaligned destination */
  uintptr_t alignMask;
#endif
};

DspCfft *dspCfftNew(uint32_t N, int inverse) {
  if (!sizeOk(N)) return nullptr;
  DspCfft *st = static_cast<DspCfft *>(platform_calloc(1, sizeof(DspCfft)));
  if (st == nullptr) return nullptr;
  st->N = N;
  st->inverse = inverse != 0;
  bool ok;
#if defined(DSP_FFT_KISS)
  st->cfg = kiss_fft_alloc(static_cast<int>(N), st->inverse, nullptr, nullptr);
  ok = st->cfg != nullptr;
#elif defined(DSP_FFT_NE10)
#if defined(__ARM_NEON) || defined(__ARM_NEON__)
  if (N > 2) st->cfg = ne10_fft_alloc_c2c_float32_neon(static_cast<ne10_int32_t>(N));
#else
  if (N > 2) st->cfg = ne10_fft_alloc_c2c_float32_c(static_cast<ne10_int32_t>(N));
#endif
  ok = N == 2 || st->cfg != nullptr;
#else
  st->in = static_cast<float *>(av_malloc(2 * N * sizeof(float)));
  st->out = static_cast<float *>(av_malloc(2 * N * sizeof(float)));
  st->alignMask = static_cast<uintptr_t>(av_cpu_max_align()) - 1;
  const float scale = 1.0f;
  ok = st->in != nullptr && st->out != nullptr &&
       (N == 2 || av_tx_init(&st->ctx, &st->fn, AV_TX_FLOAT_FFT, st->inverse, static_cast<int>(N), &scale, 0) == 0);
#endif
  if (!ok) {
    dspCfftDelete(st);
    return nullptr;
  }
  return st;
}

// Either direction: the state holds it (each backend's transform is unscaled after the layer).
static void cfftRun(DspCfft *st, const float *in, float *out) {
#if defined(DSP_FFT_KISS)
  kiss_fft(st->cfg, reinterpret_cast<const kiss_fft_cpx *>(in), reinterpret_cast<kiss_fft_cpx *>(out));
#else
  const uint32_t N = st->N;
  if (N == 2) {
    const float r0 = in[0], i0 = in[1], r1 = in[2], i1 = in[3];
    out[0] = r0 + r1;
    out[1] = i0 + i1;
    out[2] = r0 - r1;
    out[3] = i0 - i1;
    return;
  }
#if defined(DSP_FFT_NE10)
  // the kernels read their input without writing it; the pointer is not const in Ne10
  ne10_fft_cpx_float32_t *o = reinterpret_cast<ne10_fft_cpx_float32_t *>(out);
  ne10_fft_cpx_float32_t *i = reinterpret_cast<ne10_fft_cpx_float32_t *>(const_cast<float *>(in));
#if defined(__ARM_NEON) || defined(__ARM_NEON__)
  ne10_fft_c2c_1d_float32_neon(o, i, st->cfg, st->inverse);
#else
  ne10_fft_c2c_1d_float32_c(o, i, st->cfg, st->inverse);
#endif
  if (!st->inverse) return;
  const float n = static_cast<float>(N);  // Ne10's 1/N taken back out, exactly (as its real inverse)
  uint32_t k = 0;
#if defined(__ARM_NEON) || defined(__ARM_NEON__)
  const float32x4_t vn = vdupq_n_f32(n);
  for (; k + 4 <= 2 * N; k += 4) vst1q_f32(out + k, vmulq_f32(vld1q_f32(out + k), vn));
#endif
  for (; k < 2 * N; k++) out[k] = out[k] * n;
#else
  float *src = const_cast<float *>(in);
  if (!alignedTo(st->alignMask, in)) {
    src = st->in;
    memcpy(src, in, 2 * N * sizeof(float));
  }
  if (alignedTo(st->alignMask, out)) {
    st->fn(st->ctx, out, src, 2 * sizeof(float));
  } else {
    st->fn(st->ctx, st->out, src, 2 * sizeof(float));
    memcpy(out, st->out, 2 * N * sizeof(float));
  }
#endif
#endif
}

void dspCfftForward(DspCfft *st, const float *z, float *Z) { cfftRun(st, z, Z); }

void dspCfftInverse(DspCfft *st, const float *Z, float *z) { cfftRun(st, Z, z); }

uint32_t dspCfftPoints(const DspCfft *st) { return st->N; }

void dspCfftDelete(DspCfft *st) {
  if (st == nullptr) return;
#if defined(DSP_FFT_KISS)
  kiss_fft_free(st->cfg);
#elif defined(DSP_FFT_NE10)
  if (st->cfg != nullptr) ne10_fft_destroy_c2c_float32(st->cfg);
#else
  av_tx_uninit(&st->ctx);
  av_free(st->in);
  av_free(st->out);
#endif
  platform_free(st);
}
