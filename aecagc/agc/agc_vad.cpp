// agc/agc_vad.cpp: features, network and weight loading of the DNN voice activity detector.
#include "agc/agc_vad.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#if defined(__SSE2__)
#include <xmmintrin.h>
#elif defined(__ARM_NEON)
#include <arm_neon.h>
#endif

#include "agc/agc_cfg.h"
#include "toolkit/mem_place.h"
#include "dsp/dsp_pcm.h"
#include "platform/platform_alloc.h"
#include "toolkit/rbin.h"

// Region sizes in 4-byte values (floats, and the band limits last), in placement order after
// the record.
enum { VAD_REGIONS = 20 };
static void vadRegions(uint32_t F, uint32_t m, uint32_t D, uint32_t N, size_t out[VAD_REGIONS]) {
  const size_t K = N / 2 + 1, Hd = AGC_VAD_HIDDEN;
  const size_t r[VAD_REGIONS] = {2 * F, 2 * F, D, D, D, D, m, m * K, N, 2 * K, K, Hd, Hd,
                                 Hd * D, Hd * Hd, AGC_VAD_OUT * Hd, Hd, Hd, AGC_VAD_OUT, 2 * static_cast<size_t>(m)};
  memcpy(out, r, sizeof r);
}

size_t VAD_MemSizeGet(uint32_t F, int32_t m, int32_t vadContext) {
  if (F < 1 || m < 1 || vadContext < 0) return 0;
  const uint32_t D = static_cast<uint32_t>(m) * (2 * static_cast<uint32_t>(vadContext) + 1);
  size_t r[VAD_REGIONS];
  vadRegions(F, static_cast<uint32_t>(m), D, agcFftSizeGet(static_cast<int32_t>(F)), r);
  size_t size = mem_align8(sizeof(AgcVad));
  for (size_t n : r) size += mem_align8(n * sizeof(float));
  return size;
}

int vadParamBinDataLoad(void *dst, int32_t len, const char *name, const char *path) {
  rbin *rb = rbin_new();
  if (rb == nullptr) {
    printf("rbin create fail\r\n");
    return -1;
  }
  int ret = rbin_open(rb, path);
  if (ret != 0) {
    printf("read failed\n");
    rbin_delete(rb);
    return ret;
  }
  rbin_item *item = rbin_find(rb, name, static_cast<int>(strlen(name)));
  if (item == nullptr) {
    printf("%s not found %s\n", name, path);
    rbin_delete(rb);
    return -2;
  }
  if (item->length != len) {
    printf("%s data len error %d %d\n", name, static_cast<int>(item->length), static_cast<int>(len));
    rbin_delete(rb);
    return -3;
  }
  size_t got = 0;
  if (fseek(rb->file, static_cast<long>(item->offset), SEEK_SET) == 0)
    got = fread(dst, 1, static_cast<size_t>(len), rb->file);
  if (got != static_cast<size_t>(len)) {
    printf("%s read file %s fail %d %d\r\n", "vadParamBinDataLoad", name, static_cast<int>(got),
           static_cast<int>(len));
    rbin_delete(rb);
    return -4;
  }
  if ((item->flags & 1u) != 0) rbin_invert(static_cast<char *>(dst), len);
  rbin_delete(rb);
  return 0;
}

// The bins where each filterbank row is not 0 (one run: a row is a triangle); an empty row
// gets the empty run [0, 0). Summing a band over its run only gives the full row's sum exactly:
// the skipped terms are +0 (H >= 0 times a power >= 0) and E + 0 = E.
static void vadBandInit(AgcVad *v) {
  const uint32_t K = v->K;
  for (uint32_t f = 0; f < v->m; f++) {
    const float *row = v->H + static_cast<size_t>(f) * K;
    uint32_t lo = 0, hi = 0;
    while (lo < K && row[lo] == 0.0f) lo++;
    for (uint32_t j = lo; j < K; j++)
      if (row[j] != 0.0f) hi = j + 1;
    v->band[2 * f] = lo < K ? lo : 0;
    v->band[2 * f + 1] = hi;
  }
}

// Triangular mel filterbank over K bins spread linearly on [freqLow, freqUp]:
// mel(f) = 1127 ln(1 + f / 700), m + 2 band edges equally spaced in mel.
static void vadHInit(AgcVad *v) {
  const uint32_t m = v->m, K = v->K;
  float *e = static_cast<float *>(platform_malloc((m + 2) * sizeof(float)));
  float *b = static_cast<float *>(platform_malloc(K * sizeof(float)));
  if (e == nullptr || b == nullptr) {
    printf("%s malloc fail\r\n", "vadHInit");
    platform_free(e);
    platform_free(b);
    return;
  }
  const float melLow = static_cast<float>(1127.0 * log(static_cast<double>(1.0f + v->freqLow / 700.0f)));
  const float melHigh = static_cast<float>(1127.0 * log(static_cast<double>(1.0f + v->freqUp / 700.0f)));
  const float step = (melHigh - melLow) / static_cast<float>(m + 1);
  for (uint32_t i = 0; i < m + 2; i++) {
    const float arg = (melLow + static_cast<float>(i) * step) / 1127.0f;
    e[i] = 700.0f * static_cast<float>(exp(static_cast<double>(arg))) - 700.0f;
  }
  const float df = (v->freqUp - v->freqLow) / static_cast<float>(K - 1);
  b[0] = v->freqLow;
  for (uint32_t j = 1; j < K; j++) b[j] = b[j - 1] + df;
  for (uint32_t f = 0; f < m; f++) {
    float *row = v->H + static_cast<size_t>(f) * K;
    for (uint32_t j = 0; j < K; j++) {
      // At the centre e[f + 1] the falling edge applies; both edges give 1 there.
      if (e[f + 1] <= b[j] && b[j] <= e[f + 2]) row[j] = (e[f + 2] - b[j]) / (e[f + 2] - e[f + 1]);
      else if (e[f] <= b[j] && b[j] <= e[f + 1]) row[j] = (b[j] - e[f]) / (e[f + 1] - e[f]);
      else row[j] = 0.0f;
    }
  }
  vadBandInit(v);
  platform_free(e);
  platform_free(b);
}

AgcVad *VAD_FeatureNew(uint32_t F, int32_t fs, int32_t m, int32_t vadContext, int32_t featureBiasAmp,
                       float preemph, float freqLow, float freqUp,
                       const float *hamming, AgcFft *fft, void **cursor) {
  (void)fs;  // the mel axis runs over [freqLow, freqUp] whatever the sampling rate
  const size_t size = VAD_MemSizeGet(F, m, vadContext);
  if (cursor == nullptr || *cursor == nullptr || size == 0 || hamming == nullptr || fft == nullptr) {
    mem_err_banner("VAD_New", 739);
    return nullptr;
  }
  char *cur = static_cast<char *>(*cursor);
  memset(cur, 0, size);
  AgcVad *v = reinterpret_cast<AgcVad *>(cur);
  cur += mem_align8(sizeof(AgcVad));
  v->blockLen = 2 * F;
  v->m = static_cast<uint32_t>(m);
  v->D = v->m * (2 * static_cast<uint32_t>(vadContext) + 1);
  v->featureBiasAmp = featureBiasAmp;
  v->preemph = preemph;
  v->freqLow = freqLow;
  v->freqUp = freqUp;
  v->prob = 0.0f;
  v->F = F;
  v->N = agcFftSizeGet(static_cast<int32_t>(F));
  v->K = v->N / 2 + 1;
  size_t r[VAD_REGIONS];
  vadRegions(F, v->m, v->D, v->N, r);
  float **slot[VAD_REGIONS - 1] = {&v->block, &v->work, &v->stack, &v->offset, &v->scale, &v->x, &v->E, &v->H,
                                   &v->fftIn, &v->fftOut, &v->power, &v->h1, &v->h2,
                                   &v->W[0], &v->W[1], &v->W[2], &v->W[3], &v->W[4], &v->W[5]};
  for (int i = 0; i < VAD_REGIONS - 1; i++) {
    *slot[i] = reinterpret_cast<float *>(cur);
    cur += mem_align8(r[i] * sizeof(float));
  }
  v->band = reinterpret_cast<uint32_t *>(cur);
  cur += mem_align8(r[VAD_REGIONS - 1] * sizeof(uint32_t));
  v->hamming = hamming;
  v->fft = fft;
  vadHInit(v);
  *cursor = cur;
  return v;
}

AgcVad *VAD_New(uint32_t F, int32_t fs, int32_t m, int32_t vadContext, int32_t featureBiasAmp,
                float preemph, float freqLow, float freqUp, const char *path,
                const float *hamming, AgcFft *fft, void **cursor) {
  void *start = cursor == nullptr ? nullptr : *cursor;
  AgcVad *v = VAD_FeatureNew(F, fs, m, vadContext, featureBiasAmp, preemph, freqLow, freqUp,
                             hamming, fft, cursor);
  if (v == nullptr) return nullptr;
  if (path == nullptr) path = "";
  const uint32_t D = v->D;
  // the three weight matrices, then the three bias vectors
  for (int i = 0; i < 6; i++) {
    const AgcVadWeight *w = &agcVadWeights[i];
    if (vadParamBinDataLoad(v->W[i], static_cast<int32_t>(agcVadWeightLen(w, D) * 4), w->entry, path) != 0) {
      printf(i < 3 ? "load DNN W fail\r\n" : "load DNN B fail\r\n");
      *cursor = start;
      return nullptr;
    }
  }
  // A missing or wrong-sized normalisation vector stays at zero; the loader has said why.
  float *norm[2] = {v->offset, v->scale};
  for (int i = 0; i < 2; i++) {
    const AgcVadWeight *w = &agcVadWeights[6 + i];
    if (vadParamBinDataLoad(norm[i], static_cast<int32_t>(agcVadWeightLen(w, D) * 4), w->entry, path) != 0)
      memset(norm[i], 0, D * sizeof(float));
  }
  return v;
}

void VAD_FeatureProc(AgcVad *v, const float *in) {
  const uint32_t F = v->F, L = v->blockLen, N = v->N, K = v->K, m = v->m, D = v->D;
  memmove(v->block, v->block + F, F * sizeof(float));
  memcpy(v->block + F, in, F * sizeof(float));
  // Back to the 16-bit integer scale, then remove the block's mean (the sum runs in sample order).
  float *x = v->work;
  const float fs16 = static_cast<float>(agcFullScale(2));
  for (uint32_t i = 0; i < L; i++) x[i] = v->block[i] * fs16;
  // The in-order sum over the first half is the last frame's headSum (the same samples, summed
  // from 0 then), so it continues over the second half while headSum restarts there: two
  // independent chains of F additions instead of one of 2F, with the same result.
  float sum = v->headSum, head = 0.0f;
  for (uint32_t i = F; i < L; i++) {
    sum += x[i];
    head += x[i];
  }
  v->headSum = head;
  const float mean = sum / static_cast<float>(L);
  for (uint32_t i = 0; i < L; i++) x[i] = x[i] - mean;
  // Pre-emphasis y[i] = x[i] - a x[i - 1], with y[0] = x[0] (1 - a), then the Hamming window.
  const float a = v->preemph;
  const float *w = v->hamming;
  v->fftIn[0] = static_cast<float>(static_cast<double>(x[0]) * (1.0 - static_cast<double>(a))) * w[0];
  for (uint32_t i = 1; i < L; i++) v->fftIn[i] = (x[i] - a * x[i - 1]) * w[i];
  for (uint32_t i = L; i < N; i++) v->fftIn[i] = 0.0f;
  agcFftForward(v->fft, v->fftIn, v->fftOut);
  const float *X = v->fftOut;
  // signed index: 2k cannot wrap, so the interleaved loop vectorises
  for (int k = 0; k < static_cast<int>(K); k++) v->power[k] = X[2 * k + 1] * X[2 * k + 1] + X[2 * k] * X[2 * k];
  // E[f] = ln(sum_k H[f][k] P[k] + 1e-10), the sum in bin order over the band's run.
  for (uint32_t f = 0; f < m; f++) {
    const float *row = v->H + static_cast<size_t>(f) * K;
    float E = 0.0f;
    for (uint32_t k = v->band[2 * f]; k < v->band[2 * f + 1]; k++) E += row[k] * v->power[k];
    v->E[f] = static_cast<float>(log(static_cast<double>(E + 1e-10f)));
  }
  memmove(v->stack, v->stack + m, (D - m) * sizeof(float));
  memcpy(v->stack + (D - m), v->E, m * sizeof(float));
}

// One fully connected layer y[j] = sigma(b[j] + sum_i W[j n + i] x[i]), each unit's sum in order
// of i from b[j]. The units are independent, so the vector forms run four of them per lane set
// (a 4 x 4 block of W turned to columns in registers), all 32 at once: each lane adds its own
// unit's terms in the same order, so every sum is the scalar one.
static void vadLayer(const float *W, const float *b, const float *x, uint32_t n, float *y) {
  float acc[AGC_VAD_HIDDEN];
  uint32_t i0 = 0;
#if defined(__SSE2__)
  enum { G = AGC_VAD_HIDDEN / 4 };
  __m128 A[G];
  for (uint32_t g = 0; g < G; g++) A[g] = _mm_loadu_ps(b + 4 * g);
  for (; i0 + 4 <= n; i0 += 4) {
    const __m128 x0 = _mm_set1_ps(x[i0]), x1 = _mm_set1_ps(x[i0 + 1]);
    const __m128 x2 = _mm_set1_ps(x[i0 + 2]), x3 = _mm_set1_ps(x[i0 + 3]);
    for (uint32_t g = 0; g < G; g++) {
      const float *w = W + static_cast<size_t>(4 * g) * n + i0;
      __m128 c0 = _mm_loadu_ps(w), c1 = _mm_loadu_ps(w + n), c2 = _mm_loadu_ps(w + 2 * n), c3 = _mm_loadu_ps(w + 3 * n);
      _MM_TRANSPOSE4_PS(c0, c1, c2, c3);  // c_t = column i0 + t of the four rows
      A[g] = _mm_add_ps(A[g], _mm_mul_ps(c0, x0));
      A[g] = _mm_add_ps(A[g], _mm_mul_ps(c1, x1));
      A[g] = _mm_add_ps(A[g], _mm_mul_ps(c2, x2));
      A[g] = _mm_add_ps(A[g], _mm_mul_ps(c3, x3));
    }
  }
  for (uint32_t g = 0; g < G; g++) _mm_storeu_ps(acc + 4 * g, A[g]);
#elif defined(__ARM_NEON)
  enum { G = AGC_VAD_HIDDEN / 4 };
  float32x4_t A[G];
  for (uint32_t g = 0; g < G; g++) A[g] = vld1q_f32(b + 4 * g);
  for (; i0 + 4 <= n; i0 += 4) {
    const float32x4_t xv = vld1q_f32(x + i0);
    for (uint32_t g = 0; g < G; g++) {
      const float *w = W + static_cast<size_t>(4 * g) * n + i0;
      // 4 x 4 transpose: trn pairs rows, then the halves are recombined
      const float32x4x2_t t01 = vtrnq_f32(vld1q_f32(w), vld1q_f32(w + n));
      const float32x4x2_t t23 = vtrnq_f32(vld1q_f32(w + 2 * n), vld1q_f32(w + 3 * n));
      const float32x4_t c0 = vcombine_f32(vget_low_f32(t01.val[0]), vget_low_f32(t23.val[0]));
      const float32x4_t c1 = vcombine_f32(vget_low_f32(t01.val[1]), vget_low_f32(t23.val[1]));
      const float32x4_t c2 = vcombine_f32(vget_high_f32(t01.val[0]), vget_high_f32(t23.val[0]));
      const float32x4_t c3 = vcombine_f32(vget_high_f32(t01.val[1]), vget_high_f32(t23.val[1]));
      // separate multiply and add (no fused vmla): the rounding of the scalar form
      A[g] = vaddq_f32(A[g], vmulq_n_f32(c0, vgetq_lane_f32(xv, 0)));
      A[g] = vaddq_f32(A[g], vmulq_n_f32(c1, vgetq_lane_f32(xv, 1)));
      A[g] = vaddq_f32(A[g], vmulq_n_f32(c2, vgetq_lane_f32(xv, 2)));
      A[g] = vaddq_f32(A[g], vmulq_n_f32(c3, vgetq_lane_f32(xv, 3)));
    }
  }
  for (uint32_t g = 0; g < G; g++) vst1q_f32(acc + 4 * g, A[g]);
#else
  for (uint32_t j = 0; j < AGC_VAD_HIDDEN; j++) acc[j] = b[j];
#endif
  // the columns left over (all of them in the scalar form)
  for (uint32_t i = i0; i < n; i++)
    for (uint32_t j = 0; j < AGC_VAD_HIDDEN; j++) acc[j] += W[static_cast<size_t>(j) * n + i] * x[i];
  // sigma(a) = 1 / (1 + e^-a) in double, stored as float; the quotients in a loop of their own,
  // which vectorises (two doubles wide)
  double e[AGC_VAD_HIDDEN];
  for (uint32_t j = 0; j < AGC_VAD_HIDDEN; j++) e[j] = exp(-static_cast<double>(acc[j]));
  for (uint32_t j = 0; j < AGC_VAD_HIDDEN; j++) y[j] = static_cast<float>(1.0 / (1.0 + e[j]));
}

void VAD_NetProc(AgcVad *v) {
  const uint32_t D = v->D, Hd = AGC_VAD_HIDDEN;
  const float bias = static_cast<float>(v->featureBiasAmp);
  for (uint32_t i = 0; i < D; i++) v->x[i] = v->scale[i] * ((v->stack[i] + v->offset[i]) + bias);
  vadLayer(v->W[0], v->W[3], v->x, D, v->h1);
  vadLayer(v->W[1], v->W[4], v->h1, Hd, v->h2);
  float o[AGC_VAD_OUT];
  for (uint32_t c = 0; c < AGC_VAD_OUT; c++) {
    const float *w = v->W[2] + c * Hd;
    float acc = v->W[5][c];
    for (uint32_t i = 0; i < Hd; i++) acc += w[i] * v->h2[i];
    o[c] = acc;
  }
  // Softmax of the two outputs, shifted by their maximum so neither exponential overflows.
  const float M = o[0] > o[1] ? o[0] : o[1];
  const double e0 = exp(static_cast<double>(o[0] - M));
  const double e1 = exp(static_cast<double>(o[1] - M));
  const float sum = static_cast<float>(e0 + e1);
  v->prob = static_cast<float>(e1 / static_cast<double>(sum));
}

void VAD_Proc(AgcVad *v, const float *in) {
  VAD_FeatureProc(v, in);
  VAD_NetProc(v);
}

void VAD_Reset(AgcVad *v) {
  if (v == nullptr) return;
  memset(v->block, 0, v->blockLen * sizeof(float));
  v->headSum = 0.0f;
}

void VAD_Delete(AgcVad *v) {
  if (v == nullptr) return;
  v->hamming = nullptr;
  v->fft = nullptr;
}
