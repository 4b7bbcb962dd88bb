// dsp/dsp_fft.cpp: the real transforms on the backend the build chose (DSP_FFT_KISS, DSP_FFT_NE10
// or DSP_FFT_AVTX). Each backend computes the unscaled forward to N/2 + 1 bins; the layer forces
// the imaginary parts of bins 0 and N/2 to exact zeros. KISS's inverse is unscaled, reads only
// bins 0 .. N/2, ignores those two imaginary parts and leaves its input alone, so it is called
// directly. The other two may overwrite their input or read those parts, so their inverse works
// on the state's own copy of the half spectrum with both imaginary parts zeroed. av_tx wants its
// buffers aligned for the widest vectors of the CPU (32 or 64 bytes; its unaligned mode runs at
// half speed or worse), so it works through the state's aligned buffers for each of the caller's
// that is not; it has no 2-point real transform, which the layer does itself: X0 = x0 + x1,
// X1 = x0 - x1 and back.
#include "dsp/dsp_fft.h"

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
  float *bins;  /* 2 (N/2 + 1) floats: the inverse's copy of its input (not used by KISS) */
#if defined(DSP_FFT_KISS)
  kiss_fftr_cfg cfg;
#elif defined(DSP_FFT_NE10)
  ne10_fft_r2c_cfg_float32_t cfg;  /* serves both directions */
#elif defined(DSP_FFT_AVTX)
  AVTXContext *ctx;
  av_tx_fn fn;
  float *work;  /* N + 2 floats, aligned: the other side of a transform whose buffer is not */
  uintptr_t alignMask;
#endif
};

#if defined(DSP_FFT_AVTX)
static bool aligned(const DspFft *st, const float *p) { return (reinterpret_cast<uintptr_t>(p) & st->alignMask) == 0; }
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
  if (N < 2 || N > (1u << 20) || (N & (N - 1)) != 0) return nullptr;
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
  st->alignMask = static_cast<uintptr_t>(av_cpu_max_align()) - 1;
  const float scale = 1.0f;  // unscaled both ways
  ok = st->bins != nullptr && st->work != nullptr &&
       (N == 2 || av_tx_init(&st->ctx, &st->fn, AV_TX_FLOAT_RDFT, st->inverse, static_cast<int>(N), &scale, 0) == 0);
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
    // only the side that is not aligned goes through the state's buffer; only the inverse
    // writes its input
    float *in = const_cast<float *>(x), *out = aligned(st, X) ? X : st->work;
    if (!aligned(st, x)) {
      in = st->bins;
      memcpy(in, x, st->N * sizeof(float));
    }
    st->fn(st->ctx, out, in, sizeof(float));
    if (out != X) memcpy(X, out, (st->N + 2) * sizeof(float));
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
  memcpy(st->bins, X, (N + 2) * sizeof(float));
  st->bins[1] = 0.0f;
  st->bins[N + 1] = 0.0f;
  if (N == 2) {  // unscaled: x0 = X0 + X1, x1 = X0 - X1
    x[0] = X[0] + X[2];
    x[1] = X[0] - X[2];
#if defined(DSP_FFT_NE10)
  } else {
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
  }
#else
  } else if (aligned(st, x)) {
    st->fn(st->ctx, x, st->bins, sizeof(float));
  } else {
    st->fn(st->ctx, st->work, st->bins, sizeof(float));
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
#endif
  platform_free(st);
}
