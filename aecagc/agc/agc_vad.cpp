// agc/agc_vad.cpp: features, network and weight loading of the DNN voice activity detector.
#include "agc/agc_vad.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "agc/agc_cfg.h"
#include "toolkit/mem_place.h"
#include "dsp/dsp_pcm.h"
#include "platform/platform_alloc.h"
#include "toolkit/rbin.h"

// Region sizes in floats, in placement order after the record.
static void vadRegions(uint32_t F, uint32_t m, uint32_t D, uint32_t N, size_t out[19]) {
  const size_t K = N / 2 + 1, Hd = AGC_VAD_HIDDEN;
  const size_t r[19] = {2 * F, 2 * F, D, D, D, D, m, m * K, N, 2 * static_cast<size_t>(N), K, Hd, Hd,
                        Hd * D, Hd * Hd, AGC_VAD_OUT * Hd, Hd, Hd, AGC_VAD_OUT};
  memcpy(out, r, sizeof r);
}

size_t VAD_MemSizeGet(uint32_t F, int32_t m, int32_t vadContext) {
  if (F < 1 || m < 1 || vadContext < 0) return 0;
  const uint32_t D = static_cast<uint32_t>(m) * (2 * static_cast<uint32_t>(vadContext) + 1);
  size_t r[19];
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
  size_t r[19];
  vadRegions(F, v->m, v->D, v->N, r);
  float **slot[19] = {&v->block, &v->work, &v->stack, &v->offset, &v->scale, &v->x, &v->E, &v->H,
                      &v->fftIn, &v->fftOut, &v->power, &v->h1, &v->h2,
                      &v->W[0], &v->W[1], &v->W[2], &v->W[3], &v->W[4], &v->W[5]};
  for (int i = 0; i < 19; i++) {
    *slot[i] = reinterpret_cast<float *>(cur);
    cur += mem_align8(r[i] * sizeof(float));
  }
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
  // Back to the 16-bit integer scale, then remove the block's mean.
  float sum = 0.0f;
  for (uint32_t i = 0; i < L; i++) {
    v->work[i] = v->block[i] * static_cast<float>(agcFullScale(2));
    sum += v->work[i];
  }
  const float mean = sum / static_cast<float>(L);
  for (uint32_t i = 0; i < L; i++) v->work[i] = v->work[i] - mean;
  // Pre-emphasis y[i] = x[i] - a x[i - 1], with y[0] = x[0] (1 - a).
  const float a = v->preemph;
  float prev = v->work[0];
  v->work[0] = static_cast<float>(static_cast<double>(v->work[0]) * (1.0 - static_cast<double>(a)));
  for (uint32_t i = 1; i < L; i++) {
    const float cur = v->work[i];
    v->work[i] = cur - a * prev;
    prev = cur;
  }
  for (uint32_t i = 0; i < L; i++) v->fftIn[i] = v->work[i] * v->hamming[i];
  for (uint32_t i = L; i < N; i++) v->fftIn[i] = 0.0f;
  agcFftForward(v->fft, v->fftIn, v->fftOut);
  for (uint32_t k = 0; k < K; k++) {
    const float re = v->fftOut[2 * k], im = v->fftOut[2 * k + 1];
    v->power[k] = im * im + re * re;
  }
  // E[f] = ln(sum_k H[f][k] P[k] + 1e-10)
  for (uint32_t f = 0; f < m; f++) {
    const float *row = v->H + static_cast<size_t>(f) * K;
    float E = 0.0f;
    for (uint32_t k = 0; k < K; k++) E += row[k] * v->power[k];
    v->E[f] = static_cast<float>(log(static_cast<double>(E + 1e-10f)));
  }
  memmove(v->stack, v->stack + m, (D - m) * sizeof(float));
  memcpy(v->stack + (D - m), v->E, m * sizeof(float));
}

// sigma(a) = 1 / (1 + e^-a), in double, stored as float.
static float vadSigmoid(float a) { return static_cast<float>(1.0 / (1.0 + exp(-static_cast<double>(a)))); }

// One fully connected layer y[j] = sigma(b[j] + sum_i W[j n + i] x[i]), summed in order from b[j].
static void vadLayer(const float *W, const float *b, const float *x, uint32_t n, float *y) {
  for (uint32_t j = 0; j < AGC_VAD_HIDDEN; j++) {
    const float *w = W + static_cast<size_t>(j) * n;
    float acc = b[j];
    for (uint32_t i = 0; i < n; i++) acc += w[i] * x[i];
    y[j] = vadSigmoid(acc);
  }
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
}

void VAD_Delete(AgcVad *v) {
  if (v == nullptr) return;
  v->hamming = nullptr;
  v->fft = nullptr;
}
