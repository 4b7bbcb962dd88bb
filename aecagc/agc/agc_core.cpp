// agc/agc_core.cpp: level measure, gain curve with attack and release, and resynthesis of one
// gain-controller channel.
#include "agc/agc_core.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#elif defined(__ARM_NEON)
#include <arm_neon.h>
#endif

#include "toolkit/mem_place.h"
#include "dsp/dsp_pcm.h"
#include "platform/platform_alloc.h"

static size_t instOwnSize(uint32_t N) {
  return mem_align8(sizeof(AgcInst)) + 5 * mem_align8(N * sizeof(float)) +
         2 * mem_align8(2 * static_cast<size_t>(N) * sizeof(float));
}

size_t agcInstMemSizeGet(const AgcCfg *cfg) {
  if (cfg == nullptr || cfg->frameSize < 1) return 0;
  const uint32_t F = static_cast<uint32_t>(cfg->frameSize);
  const size_t vad = VAD_MemSizeGet(F, cfg->m, cfg->vadContext);
  const size_t nr = NR_MemSizeGet(F);
  if (vad == 0 || nr == 0) return 0;
  return instOwnSize(agcFftSizeGet(cfg->frameSize)) + vad + nr;
}

// Per-frame coefficient of a time constant T seconds: the gain covers 90 % of a step, a factor
// ln 9 in log terms, in T; with one step per N samples c = exp(-ln 9 / ((fs T) / N)).
static float agcTimeCoef(int32_t fs, float T, uint32_t N) {
  const float frames = (static_cast<float>(fs) * T) / static_cast<float>(N);
  return static_cast<float>(exp(-2.19722457733622 / static_cast<double>(frames)));
}

AgcInst *AGC_New(AgcCfg *cfg, void **cursor, int16_t chan) {
  (void)chan;  // channels are independent; the index only names the instance's caller
  if (cfg == nullptr || agcCfgCheck(cfg) != 0 || cfg->fft == nullptr || cfg->hannSqrt == nullptr ||
      cfg->hamming == nullptr) {
    printf("%s [%d] params error\r\n", "AGC_New", 1);
    return nullptr;
  }
  const size_t size = agcInstMemSizeGet(cfg);
  char *base;
  if (cursor != nullptr) {
    base = static_cast<char *>(*cursor);
  } else {
    base = static_cast<char *>(platform_calloc(1, size + 8));
  }
  if (base == nullptr) {
    mem_err_banner("AGC_New", 566);
    return nullptr;
  }
  char *cur = mem_align_ptr8(base);
  const uint32_t N = agcFftSizeGet(cfg->frameSize);
  memset(cur, 0, instOwnSize(N));
  AgcInst *a = reinterpret_cast<AgcInst *>(cur);
  cur += mem_align8(sizeof(AgcInst));
  a->extMem = cursor != nullptr ? 1 : 0;
  a->size = static_cast<uint32_t>(size);
  a->memBase = base;
  a->fftSize = N;
  a->binNum = N / 2 + 1;
  a->FS = static_cast<uint32_t>(agcFullScale(cfg->hdr == 1 ? 3 : 2));
  a->refVad = 0;
  a->cAttackBegin = agcTimeCoef(cfg->fs, cfg->fAttackTimeBeginVAD, N);
  a->cAttackIn = agcTimeCoef(cfg->fs, cfg->fAttackTimeInVAD, N);
  a->cReleaseSil = agcTimeCoef(cfg->fs, cfg->fReleaseTimeSil, N);
  a->cReleaseIn = agcTimeCoef(cfg->fs, cfg->fReleaseTimeInVAD, N);
  a->cReleaseRef = agcTimeCoef(cfg->fs, cfg->ReleaseTimeRefVad, N);
  // A negative fraction attenuates from bin 0; a start bin past N/2 attenuates nothing, so the
  // product is held at K + 1 (start bin K) before the conversion to unsigned.
  const float lpf = floorf(static_cast<float>(a->binNum) * cfg->lowPassBinStart);
  const uint32_t lp = !(lpf > 0.0f) ? 0u
                      : lpf > static_cast<float>(a->binNum) ? a->binNum + 1
                                                            : static_cast<uint32_t>(lpf);
  a->lowPassStart = lp != 0 ? lp - 1 : 0;
  a->gainDb = 0.0f;
  a->gain = 1.0f;
  a->cfg = cfg;
  float **f32[5] = {&a->prev, &a->ana, &a->overlap, &a->syn, &a->hist};
  for (float **r : f32) {
    *r = reinterpret_cast<float *>(cur);
    cur += mem_align8(N * sizeof(float));
  }
  a->Xout = reinterpret_cast<float *>(cur);
  cur += mem_align8(2 * static_cast<size_t>(N) * sizeof(float));
  a->Xin = reinterpret_cast<float *>(cur);
  cur += mem_align8(2 * static_cast<size_t>(N) * sizeof(float));
  void *work = cur;
  const uint32_t F = static_cast<uint32_t>(cfg->frameSize);
  a->vad = VAD_New(F, cfg->fs, cfg->m, cfg->vadContext, cfg->featureBiasAmp, cfg->preemph, cfg->freqLow,
                   cfg->freqUp, cfg->binPath, cfg->hamming, cfg->fft, &work);
  if (a->vad == nullptr) {
    printf("VAD alloc fail\n");
    if (cursor == nullptr) platform_free(base);
    return nullptr;
  }
  a->nr = NR_New(F, static_cast<uint32_t>(cfg->fs), static_cast<uint32_t>(cfg->agc_L), &work);
  if (a->nr == nullptr) {
    printf("NR alloc fail\n");
    VAD_Delete(a->vad);
    if (cursor == nullptr) platform_free(base);
    return nullptr;
  }
  if (cursor != nullptr) *cursor = work;
  return a;
}

void AGC_RefVadSet(AgcInst *inst, uint8_t flag) {
  if (inst != nullptr) inst->refVad = flag;
}

// G = Gt (1 - c) + Gp c: one step of the one-pole smoother from the last gain Gp toward Gt.
static float agcSmooth(float Gt, float Gp, float c) { return Gt * (1.0f - c) + Gp * c; }

static void agcGainStage(AgcInst *a) {
  const AgcCfg *cfg = a->cfg;
  const uint32_t L = cfg->uiVadSmoothLongLen, S = cfg->uiVadSmoothShortLen;
  memmove(a->hist, a->hist + 1, (L - 1) * sizeof(float));
  a->hist[L - 1] = a->refVad != 0 ? 0.0f : a->vad->prob;
  float sumS = 0.0f, sumL = 0.0f;
  for (uint32_t i = L - S; i < L; i++) sumS += a->hist[i];
  for (uint32_t i = 0; i < L; i++) sumL += a->hist[i];
  a->vadShort = sumS / static_cast<float>(S);
  a->vadLong = sumL / static_cast<float>(L);
  const float t = a->level, Gp = a->gainDb;
  float G;
  if (a->refVad != 0) {
    // Far end active: aim at G_low and only ever fall.
    const float Gt = cfg->G_low - t;
    if (Gp > Gt) G = agcSmooth(Gt, Gp, a->cReleaseRef);
    else if (Gp < Gt) G = Gp;
    else G = Gt;
  } else {
    float target;
    if (t < cfg->T1) target = cfg->G_low;
    else if (a->vadShort <= cfg->fVadThresh) target = t;
    else target = cfg->T2 + cfg->T2_gain + (t - cfg->T2) * (t >= cfg->T2 ? cfg->ratio2 : cfg->ratio1);
    const float Gt = target - t;
    const bool inSpeech = a->vadLong >= cfg->fVadSmoothLongThr;
    if (Gp > Gt) {
      G = agcSmooth(Gt, Gp, inSpeech ? a->cReleaseIn : a->cReleaseSil);
    } else if (Gp < Gt) {
      if (inSpeech) G = agcSmooth(Gt, Gp, a->cAttackIn);
      else if (a->vadShort >= cfg->fVadSmoothShortThr) G = agcSmooth(Gt, Gp, a->cAttackBegin);
      else G = Gp;
    } else {
      G = Gt;
    }
  }
  if (t + G > cfg->T2) G = cfg->T2 - t;  // no frame leaves above T2 dBFS peak
  a->gainDb = G;
  a->gain = powf(10.0f, G / 20.0f);
}

// Output spectrum: the gain on bins 0 .. N/2 (the inverse reads no others), the low-pass factor
// on the upper ones, then the inverse, the synthesis window and the overlap-add.
static void agcResynth(AgcInst *a) {
  const AgcCfg *cfg = a->cfg;
  // signed indices: 2k cannot wrap, so the interleaved loops vectorise
  const int F = cfg->frameSize, half = static_cast<int>(a->fftSize / 2);
  const float *src = cfg->nrSupport != 0 ? a->nr->X : a->Xin;
  float *X = a->Xout, *y = a->syn, *ov = a->overlap;
  const float g = a->gain;
  for (int k = 0; k <= half; k++) {
    X[2 * k] = src[2 * k] * g;
    X[2 * k + 1] = src[2 * k + 1] * g;
  }
  if (cfg->lowPassFilterFlag != 0) {
    const float c = cfg->lowPassCoef;
    for (int k = static_cast<int>(a->lowPassStart); k <= half; k++) {
      X[2 * k] = X[2 * k] * c;
      X[2 * k + 1] = X[2 * k + 1] * c;
    }
  }
  agcFftInverse(cfg->fft, X, y);
  const float *w = cfg->hannSqrt;
  for (int i = 0; i < 2 * F; i++) y[i] = y[i] * w[i];
  for (int i = 0; i < F; i++) {
    const float s = y[i] + ov[i];
    ov[i] = y[F + i];
    const float lo = s <= -1.0f ? -1.0f : s;
    y[i] = s >= 1.0f ? 1.0f : lo;
  }
}

// max |x[j]| over n values, not-a-number values passed over (peak = |x| > peak ? |x| : peak from
// 0), in float: the same maximum as in double, where every value converts exactly. The vector
// forms keep four running maxima over j mod 4 and merge them: a maximum does not depend on the
// order, and no lane ever takes a not-a-number value.
static float agcPeak(const float *x, int n) {
  int j = 0;
  float pk = 0.0f;
#if defined(__SSE2__)
  const __m128 absMask = _mm_castsi128_ps(_mm_set1_epi32(0x7FFFFFFF));
  __m128 m = _mm_setzero_ps();
  for (; j + 4 <= n; j += 4) m = _mm_max_ps(_mm_and_ps(_mm_loadu_ps(x + j), absMask), m);  // v > m ? v : m
  float l[4];
  _mm_storeu_ps(l, m);
  for (float v : l) pk = v > pk ? v : pk;
#elif defined(__ARM_NEON)
  float32x4_t m = vdupq_n_f32(0.0f);
  for (; j + 4 <= n; j += 4) {
    const float32x4_t v = vabsq_f32(vld1q_f32(x + j));
    m = vbslq_f32(vcgtq_f32(v, m), v, m);  // vmaxq would pass a not-a-number value on
  }
  float l[4];
  vst1q_f32(l, m);
  for (float v : l) pk = v > pk ? v : pk;
#endif
  for (; j < n; j++) {
    const float v = fabsf(x[j]);
    pk = v > pk ? v : pk;
  }
  return pk;
}

// Analysis block of the previous and the current frame, windowed: ana[i] = w[i] prev[i] and
// ana[F + i] = w[F + i] xc[i], with xc = x s clipped to [-1, 1] becoming the new prev. The float
// product is the double product rounded once (24-bit factors multiply exactly in double), and
// the clip gives the same value on either side. The buffers do not overlap (restrict: the
// vectoriser needs no run-time check).
static void agcAnalysisIn(float *__restrict ana, float *__restrict prev, const float *__restrict in,
                          const float *__restrict w, int F, float s) {
  for (int i = 0; i < F; i++) {
    const float x = in[i] * s;
    const float hi = x > 1.0f ? 1.0f : x;
    const float xc = x < -1.0f ? -1.0f : hi;
    ana[i] = w[i] * prev[i];
    prev[i] = xc;
    ana[F + i] = w[F + i] * xc;
  }
}

void AGC_Feed(AgcInst *a, const float *in) {
  if (a == nullptr || in == nullptr) return;
  const AgcCfg *cfg = a->cfg;
  const int F = cfg->frameSize, N = static_cast<int>(a->fftSize);
  float *ana = a->ana;
  agcAnalysisIn(ana, a->prev, in, cfg->hannSqrt, F, static_cast<float>(1.0 / static_cast<double>(a->FS)));
  for (int i = 2 * F; i < N; i++) ana[i] = 0.0f;
  const float peak = agcPeak(ana, 2 * F);
  // Level in dBFS: 20 log10(peak + 1e-10); digital silence reads about -200 dBFS.
  a->level = static_cast<float>(20.0 * log(static_cast<double>(peak) + static_cast<double>(1e-10f)) / log(10.0));
  agcFftForward(cfg->fft, ana, a->Xin);
  VAD_Proc(a->vad, a->prev);
  if (cfg->nrSupport != 0) NR_Proc(a->nr, a->Xin);
  agcGainStage(a);
  agcResynth(a);
}

void AGC_Reset(AgcInst *a) {
  if (a == nullptr) return;
  memset(a->prev, 0, static_cast<size_t>(a->cfg->frameSize) * sizeof(float));
  VAD_Reset(a->vad);
}

void AGC_Delete(AgcInst *a) {
  if (a == nullptr) return;
  VAD_Delete(a->vad);
  NR_Delete(a->nr);
  if (a->extMem == 0) {
    void *base = a->memBase;
    a->vad = nullptr;
    a->nr = nullptr;
    platform_free(base);
  }
}
