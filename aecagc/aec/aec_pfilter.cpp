// Residual-echo post-filter: coherence-weighted residual echo estimate, decision-directed gain,
// weighted overlap-add resynthesis.
#include "aec/aec_pfilter.h"

#include <math.h>
#include <stdio.h>
#include <string.h>

#include "dsp/dsp_gain_factor.h"
#include "dsp/dsp_pcm.h"
#include "dsp/dsp_subnormal.h"

// Byte sizes of the buffers of one post-filter: N = 2S floats, K = S + 1 bins.
static uint32_t nFloats(const aec_cfg *cfg) { return mem_align8(4u * 2u * cfg->frameShift); }
static uint32_t sFloats(const aec_cfg *cfg) { return mem_align8(4u * cfg->frameShift); }
static uint32_t kFloats(const aec_cfg *cfg) { return mem_align8(4u * (cfg->frameShift + 1u)); }
static uint32_t kComplex(const aec_cfg *cfg) { return mem_align8(8u * (cfg->frameShift + 1u)); }
static uint32_t nComplex(const aec_cfg *cfg) { return mem_align8(8u * 2u * cfg->frameShift); }

uint32_t AEC_PFILTER_LocMemSizeGet(const aec_cfg *cfg, int withNr) {
  if (cfg == nullptr) return 0;
  // record; prevError, prevEcho (N); H (K); tail (S); Syy, See (K); Sey (K complex); output (S)
  uint32_t n = mem_align8(sizeof(aec_pfilter)) + 2u * nFloats(cfg) + kFloats(cfg) + sFloats(cfg) +
               2u * kFloats(cfg) + kComplex(cfg) + sFloats(cfg);
  if (withNr) n += AEC_NR_LocMemSizeGet(cfg);
  return n;
}

uint32_t AEC_PFILTER_ShareMemSizeGet(const aec_cfg *cfg) {
  if (cfg == nullptr) return 0;
  // three N-float blocks, five K-float arrays, Y and E (K complex), fftOut and synth (N complex)
  return 3u * nFloats(cfg) + 5u * kFloats(cfg) + 2u * kComplex(cfg) + 2u * nComplex(cfg);
}

// One zero-filled buffer from the local (share = false) or share region; the banner on failure.
static float *bufGet(aec_mem_locator *loc, uint32_t bytes, bool share, int step) {
  void *b = share ? aec_memLocatorShMemGet(loc, bytes, 1) : aec_memLocatorGet(loc, bytes, 1);
  if (b == nullptr) {
    mem_err_banner("AEC_PFILTER_New", step);
    return nullptr;
  }
  memset(b, 0, bytes);
  return static_cast<float *>(b);
}

aec_pfilter *AEC_PFILTER_New(int index, const aec_cfg *cfg, aec_mem_locator *loc) {
  if (index < 0 || cfg == nullptr || loc == nullptr || cfg->window == nullptr || cfg->fft == nullptr) {
    printf("%s [%d] params error\r\n", "AEC_PFILTER_New", 298);
    return nullptr;
  }
  const uint32_t S = cfg->frameShift, N = 2u * S, K = S + 1u;
  aec_pfilter *pf = static_cast<aec_pfilter *>(aec_memLocatorGet(loc, sizeof(aec_pfilter), 1));
  if (pf == nullptr) {
    mem_err_banner("AEC_PFILTER_New", 304);
    printf("%s [%d] fail\r\n", "AEC_PFILTER_New", 384);
    return nullptr;
  }
  memset(pf, 0, sizeof *pf);
  const bool voice = index >= cfg->micChan;
  pf->channel = static_cast<uint16_t>(voice ? index - cfg->micChan : index);
  pf->voiceCall = voice ? 1 : 0;
  pf->fft = cfg->fft;
  pf->cfg = cfg;
  bool ok = (pf->prevError = bufGet(loc, 4u * N, false, 322)) != nullptr &&
            (pf->prevEcho = bufGet(loc, 4u * N, false, 324)) != nullptr &&
            (pf->H = bufGet(loc, 4u * K, false, 326)) != nullptr &&
            (pf->tail = bufGet(loc, 4u * S, false, 328)) != nullptr &&
            (pf->Syy = bufGet(loc, 4u * K, false, 330)) != nullptr &&
            (pf->See = bufGet(loc, 4u * K, false, 332)) != nullptr &&
            (pf->Sey = bufGet(loc, 8u * K, false, 334)) != nullptr &&
            (pf->output = bufGet(loc, 4u * S, false, 336)) != nullptr &&
            (pf->errBlock = bufGet(loc, 4u * N, true, 352)) != nullptr &&
            (pf->echoBlock = bufGet(loc, 4u * N, true, 354)) != nullptr &&
            (pf->resynth = bufGet(loc, 4u * N, true, 356)) != nullptr &&
            (pf->post = bufGet(loc, 4u * K, true, 358)) != nullptr &&
            (pf->Gc = bufGet(loc, 4u * K, true, 360)) != nullptr &&
            (pf->A = bufGet(loc, 4u * K, true, 362)) != nullptr &&
            (pf->V = bufGet(loc, 4u * K, true, 364)) != nullptr &&
            (pf->echoPower = bufGet(loc, 4u * K, true, 366)) != nullptr &&
            (pf->Y = bufGet(loc, 8u * K, true, 368)) != nullptr &&
            (pf->E = bufGet(loc, 8u * K, true, 370)) != nullptr &&
            (pf->synth = bufGet(loc, 8u * N, true, 372)) != nullptr &&
            (pf->fftOut = bufGet(loc, 8u * N, true, 374)) != nullptr;
  if (ok && voice && cfg->nrFlag) {
    pf->nr = AEC_NR_New(cfg, loc);
    if (pf->nr == nullptr) {
      mem_err_banner("AEC_PFILTER_New", 380);
      ok = false;
    }
  }
  if (!ok) {
    printf("%s [%d] fail\r\n", "AEC_PFILTER_New", 384);
    return nullptr;
  }
  return pf;
}

void AEC_PFILTER_Proc(aec_pfilter *pf, const float *e, const float *y) {
  const aec_cfg *cfg = pf->cfg;
  const int S = cfg->frameShift, K = S + 1;
  const float *w = cfg->window;
  const float beta = cfg->eeCohenLambdaFrame;  // per-frame smoothing factor 1 - S / (fs * tau)
  const float Gamma = cfg->gamma, xiMin = cfg->priorMin, leak = cfg->leakFactor;
  const float floorA = cfg->residualEchoFloor;
  float *E = pf->E, *Y = pf->Y, *V = pf->V, *Pyy = pf->echoPower, *H = pf->H;
  float *See = pf->See, *Syy = pf->Syy, *Sey = pf->Sey, *Gc = pf->Gc, *A = pf->A, *post = pf->post;

  // analysis over the previous and the current frame, both weighted by the window's halves
  for (int n = 0; n < S; ++n) {
    pf->errBlock[n] = w[n] * pf->prevError[n];
    pf->errBlock[S + n] = w[S + n] * e[n];
    pf->prevError[n] = e[n];
    pf->echoBlock[n] = w[n] * pf->prevEcho[n];
    pf->echoBlock[S + n] = w[S + n] * y[n];
    pf->prevEcho[n] = y[n];
  }
  dspFftForward(pf->fft->fwd, pf->errBlock, pf->fftOut);
  memcpy(E, pf->fftOut, 8u * K);
  dspFftForward(pf->fft->fwd, pf->echoBlock, pf->fftOut);
  memcpy(Y, pf->fftOut, 8u * K);

  for (int k = 0; k < K; ++k) {
    V[k] = E[2 * k] * E[2 * k] + E[2 * k + 1] * E[2 * k + 1];
    Pyy[k] = Y[2 * k] * Y[2 * k] + Y[2 * k + 1] * Y[2 * k + 1];
  }

  // the noise reducer works on E; V keeps the noisy power for the posterior SNR
  if (pf->nr != nullptr) {
    AEC_NR_Proc(pf->nr, E, H);
    memcpy(E, pf->nr->out, 8u * K);
  }

  for (int k = 0; k < K; ++k) {
    const float Er = E[2 * k], Ei = E[2 * k + 1], Yr = Y[2 * k], Yi = Y[2 * k + 1];
    // first-order recursive smoothing with beta: Sey of conj(E)*Y, Syy of |Y|^2, See of |E|^2;
    // decaying through silence, each becomes 0 below FLT_MIN
    Sey[2 * k] = dspFlushSubnormal(beta * Sey[2 * k] + (1.f - beta) * (Er * Yr + Ei * Yi));
    Sey[2 * k + 1] = dspFlushSubnormal(beta * Sey[2 * k + 1] + (1.f - beta) * (Er * Yi - Ei * Yr));
    Syy[k] = dspFlushSubnormal(beta * Syy[k] + (1.f - beta) * Pyy[k]);
    See[k] = dspFlushSubnormal(beta * See[k] + (1.f - beta) * (Er * Er + Ei * Ei));

    // coherence gain Gc = leak * min(See/Syy, 1) * |Sey| / sqrt(Syy*See), at most 1; 1 while
    // either power is still negligible
    float ratio;
    if (Syy[k] < 1.0e-20f || fabsf(Syy[k]) < fabsf(See[k])) {
      ratio = 1.f;
    } else {
      ratio = fabsf(See[k] / Syy[k]);
    }
    const float SyySee = Syy[k] * See[k];
    if (SyySee < 1.0e-20f) {
      Gc[k] = 1.f;
    } else {
      const float absSey = sqrtf(Sey[2 * k] * Sey[2 * k] + Sey[2 * k + 1] * Sey[2 * k + 1]);
      const float g = leak * ratio * absSey / sqrtf(SyySee);
      Gc[k] = g > 1.f ? 1.f : g;
    }

    // residual echo plus floor; posterior SNR of the noisy error power against it, at most 40
    A[k] = floorA + Pyy[k] * Gc[k];
    post[k] = V[k] <= 40.f * A[k] ? V[k] / A[k] : 40.f;

    // decision-directed a-priori SNR (Ephraim and Malah):
    // xi = (1 - Gamma)*H/A + Gamma*max(post - 1, 0), at least xiMin
    float xi = (1.f - Gamma) * H[k] / A[k] + Gamma * (post[k] > 1.f ? post[k] - 1.f : 0.f);
    if (xi <= xiMin) xi = xiMin;
    const float L = xi / (xi + 1.f);
    float g = L * aecGainFactorInline(post[k] * L);
    if (g > 1.f) g = 1.f;
    E[2 * k] = g * Er;
    E[2 * k + 1] = g * Ei;
    H[k] = E[2 * k] * E[2 * k] + E[2 * k + 1] * E[2 * k + 1];
  }
  memcpy(pf->synth, E, 8u * K);

  // unscaled inverse transform; c = 1/N restores the scale, the window's halves weight the
  // overlap-add of the older and the newer half
  dspFftInverse(pf->fft->inv, pf->synth, pf->errBlock);
  const float c = static_cast<float>(1.0 / cfg->fftSize2);
  const float *l = pf->errBlock;
  float *Q = pf->resynth;
  for (int n = 0; n < S; ++n) {
    Q[n] = pf->tail[n] + w[n] * l[n] * c;
    pf->tail[n] = w[S + n] * l[S + n] * c;
  }

  // de-emphasis z[n] = Q[n] + a*z[n-1] undoes the inputs' pre-emphasis
  if (cfg->preemphFlag) {
    const float a = cfg->preemph;
    float z = pf->deemphState;
    for (int n = 0; n < S; ++n) {
      z = Q[n] + a * z;
      pf->output[n] = z * cfg->outGain;
    }
    pf->deemphState = z;
  } else {
    for (int n = 0; n < S; ++n) pf->output[n] = Q[n] * cfg->outGain;
  }
  pf->frameCount += 1;
}

void AEC_PFILTER_DataPop(aec_pfilter *pf, uint8_t *out) {
  aecPcmFromFloat(out, pf->output, pf->cfg->frameShift, pf->cfg->hdr);
}

void AEC_PFILTER_Reset(aec_pfilter *pf) {
  const size_t sBytes = 4u * pf->cfg->frameShift;
  pf->frameCount = 0;
  pf->deemphState = 0.f;
  memset(pf->prevError, 0, sBytes);
  memset(pf->prevEcho, 0, sBytes);
  memset(pf->tail, 0, sBytes);
  memset(pf->output, 0, sBytes);
}
