// Residual-echo post-filter: coherence-weighted residual echo estimate, decision-directed gain,
// weighted overlap-add resynthesis.
#include "aec/aec_pfilter.h"

#include <math.h>
#include <stdio.h>
#include <string.h>

#include "aec/aec_res.h"
#include "dsp/dsp_gain_factor.h"
#include "dsp/dsp_pcm.h"
#include "dsp/dsp_subnormal.h"
#include "dsp/dsp_window.h"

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

// The per-bin passes of a frame. Each writes every branch as a select between values computed
// on safe operands, and takes its arrays restrict-qualified (they are distinct buffers of the
// post-filter), so that it vectorises; each selected value is the one the branch would compute.

// |X[k]|^2 of a K-bin spectrum
static void binPower(float *__restrict P, const float *__restrict X, int K) {
  for (int k = 0; k < K; ++k) P[k] = X[2 * k] * X[2 * k] + X[2 * k + 1] * X[2 * k + 1];
}

// First-order recursive smoothing with beta: Sey of conj(E)*Y, Syy of |Y|^2 (Pyy), See of
// |E|^2; decaying through silence, each becomes 0 below FLT_MIN. Sey2 = |Sey|^2.
static void smoothSpectra(float *__restrict Sey, float *__restrict Syy, float *__restrict See, float *__restrict Sey2,
                          const float *__restrict E, const float *__restrict Y, const float *__restrict Pyy,
                          float beta, int K) {
  const float b1 = 1.f - beta;
  for (int k = 0; k < K; ++k) {
    const float Er = E[2 * k], Ei = E[2 * k + 1], Yr = Y[2 * k], Yi = Y[2 * k + 1];
    const float SeyR = dspFlushSubnormal(beta * Sey[2 * k] + b1 * (Er * Yr + Ei * Yi));
    const float SeyI = dspFlushSubnormal(beta * Sey[2 * k + 1] + b1 * (Er * Yi - Ei * Yr));
    Sey[2 * k] = SeyR;
    Sey[2 * k + 1] = SeyI;
    Syy[k] = dspFlushSubnormal(beta * Syy[k] + b1 * Pyy[k]);
    See[k] = dspFlushSubnormal(beta * See[k] + b1 * (Er * Er + Ei * Ei));
    Sey2[k] = SeyR * SeyR + SeyI * SeyI;
  }
}

// Coherence gain, residual echo, posterior SNR and the Wiener gain L of the a-priori SNR, with
// the gain factor's argument v = post * L. Sey2 and v may not be the same array. Pow: the
// coherence to the power p >= 2 (pfNearCoh), else itself.
template <bool Pow>
static void suppressionGain(float *__restrict Gc, float *__restrict A, float *__restrict post, float *__restrict Lw,
                            float *__restrict v, const float *__restrict Syy, const float *__restrict See,
                            const float *__restrict Sey2, const float *__restrict Pyy, const float *__restrict V,
                            const float *__restrict H, const aec_cfg *cfg, int K, int p) {
  const float Gamma = cfg->gamma, xiMin = cfg->priorMin, leak = cfg->leakFactor;
  const float floorA = cfg->residualEchoFloor;
  for (int k = 0; k < K; ++k) {
    const float syy = Syy[k], see = See[k];
    // coherence gain Gc = leak * min(See/Syy, 1) * |Sey| / sqrt(Syy*See), at most 1; 1 while
    // either power is still negligible
    const bool ratioOne = (syy < 1.0e-20f) | (fabsf(syy) < fabsf(see));
    const float q = fabsf(see / (ratioOne ? 1.f : syy));
    const float ratio = ratioOne ? 1.f : q;
    const float SyySee = syy * see;
    const bool gcOne = SyySee < 1.0e-20f;
    const float coh = sqrtf(Sey2[k]) / sqrtf(gcOne ? 1.f : SyySee);
    float cp = coh;
    for (int i = 1; Pow && i < p; ++i) cp *= coh;
    const float g = leak * ratio * cp;
    const float gc = g > 1.f ? 1.f : g;
    Gc[k] = gcOne ? 1.f : gc;

    // residual echo plus floor; posterior SNR of the noisy error power against it, at most 40
    const float a = floorA + Pyy[k] * Gc[k];
    A[k] = a;
    const bool unclipped = V[k] <= 40.f * a;
    const float snr = V[k] / (unclipped ? a : 1.f);
    post[k] = unclipped ? snr : 40.f;

    // decision-directed a-priori SNR (Ephraim and Malah):
    // xi = (1 - Gamma)*H/A + Gamma*max(post - 1, 0), at least xiMin; Wiener gain L = xi/(xi + 1)
    float xi = (1.f - Gamma) * H[k] / a + Gamma * (post[k] > 1.f ? post[k] - 1.f : 0.f);
    xi = xi <= xiMin ? xiMin : xi;
    Lw[k] = xi / (xi + 1.f);
    v[k] = post[k] * Lw[k];
  }
}

// g = L * aecGainFactor(post * L), at most 1, on the error spectrum X; S^ = g X goes to the
// spectrum for synthesis Sh, and H = |S^|^2 is kept for the next frame
static void applyGain(float *__restrict Sh, float *__restrict H, const float *__restrict X, const float *__restrict Lw,
                      const float *__restrict G, int K) {
  for (int k = 0; k < K; ++k) {
    const float g = Lw[k] * G[k];
    const float gk = g > 1.f ? 1.f : g;
    const float Sr = gk * X[2 * k], Si = gk * X[2 * k + 1];
    Sh[2 * k] = Sr;
    Sh[2 * k + 1] = Si;
    H[k] = Sr * Sr + Si * Si;
  }
}

// Q[n] = tail[n] + w[n] l[n] c; tail[n] = w[S + n] l[S + n] c: the weighted overlap-add of the
// older and the newer half of the unscaled inverse l, c = 1/N restoring the scale
static void overlapAdd(float *__restrict Q, float *__restrict tail, const float *__restrict w,
                       const float *__restrict l, float c, int S) {
  for (int n = 0; n < S; ++n) {
    Q[n] = tail[n] + w[n] * l[n] * c;
    tail[n] = w[S + n] * l[S + n] * c;
  }
}

// Analysis over the previous and the current frame, both weighted by the window's halves: E, Y
// and their powers V and |Y|^2 in the share buffers.
static void analyse(aec_pfilter *pf, const float *e, const float *y) {
  const aec_cfg *cfg = pf->cfg;
  const int S = cfg->frameShift, K = S + 1;
  aecWindowBlock(pf->errBlock, cfg->window, pf->prevError, e, S);
  aecWindowBlock(pf->echoBlock, cfg->window, pf->prevEcho, y, S);
  dspFftForward(pf->fft->fwd, pf->errBlock, pf->E);
  dspFftForward(pf->fft->fwd, pf->echoBlock, pf->Y);
  binPower(pf->V, pf->E, K);
  binPower(pf->echoPower, pf->Y, K);
}

// The rest of the frame, from the analysis in the share buffers.
static void enhance(aec_pfilter *pf) {
  const aec_cfg *cfg = pf->cfg;
  const int S = cfg->frameShift, K = S + 1;
  const float *w = cfg->window;
  float *E = pf->E, *Y = pf->Y;
  float *Lw = pf->fftOut, *G = pf->fftOut + K;  // per-bin Wiener gain and gain factor of this frame

  if (pf->res != nullptr) AEC_RES_Proc(pf->res, E, Y);  // reads E before the noise reducer
  // the noise reducer works on E and its output X takes E's place, read where the noise reducer
  // left it; V keeps the noisy power for the posterior SNR
  const float *X = E;
  if (pf->nr != nullptr) {
    AEC_NR_Proc(pf->nr, E, pf->H);
    X = pf->nr->out;
  }

  // G holds the gain factor's argument post * L, then the factor; |Sey|^2 waits in resynth
  float *Sey2 = pf->resynth;
  smoothSpectra(pf->Sey, pf->Syy, pf->See, Sey2, X, Y, pf->echoPower, cfg->eeCohenLambdaFrame, K);
  // Near-end frames (pfNearCoh p): where the suppressor's guard finds a near end the error's
  // coherence with the echo estimate falls with the near end's share of the bin, and the
  // residual estimate Pyy leak min(See/Syy, 1) coh, linear in it, still takes a near end 10-20 dB
  // below the echo down with the residual; coh^p (p >= 2; p = 2 is the magnitude-squared
  // coherence, the share of See that the echo estimate explains, Benesty, Morgan and Cho 2000 as
  // in aec_res.cpp) leaves the bins where the near end dominates and keeps the estimate where the
  // echo does (coherence near 1). Elsewhere, and at cold start before the guard has an envelope,
  // the coherence as it is.
  const int p = pf->res != nullptr && pf->res->nearEnd ? cfg->pfNearCoh : 1;
  if (p >= 2)
    suppressionGain<true>(pf->Gc, pf->A, pf->post, Lw, G, pf->Syy, pf->See, Sey2, pf->echoPower, pf->V, pf->H, cfg, K, p);
  else
    suppressionGain<false>(pf->Gc, pf->A, pf->post, Lw, G, pf->Syy, pf->See, Sey2, pf->echoPower, pf->V, pf->H, cfg, K, 1);
  aecGainFactorBlock(G, G, K);
  applyGain(pf->synth, pf->H, X, Lw, G, K);

  if (pf->res != nullptr) AEC_RES_Apply(pf->res, pf->synth, X);

  dspFftInverse(pf->fft->inv, pf->synth, pf->errBlock);
  overlapAdd(pf->resynth, pf->tail, w, pf->errBlock, static_cast<float>(1.0 / cfg->fftSize2), S);

  // de-emphasis z[n] = Q[n] + a*z[n-1] undoes the inputs' pre-emphasis
  const float *Q = pf->resynth;
  float *out = pf->output;
  const float outGain = cfg->outGain;
  if (cfg->preemphFlag) {
    const float a = cfg->preemph;
    float z = pf->deemphState;
    for (int n = 0; n < S; ++n) {
      z = Q[n] + a * z;
      out[n] = z * outGain;
    }
    pf->deemphState = z;
  } else {
    for (int n = 0; n < S; ++n) out[n] = Q[n] * outGain;
  }
  pf->frameCount += 1;
}

void AEC_PFILTER_Proc(aec_pfilter *pf, const float *e, const float *y) {
  analyse(pf, e, y);
  enhance(pf);
}

void aecPfilterProcAfter(aec_pfilter *pf, const aec_pfilter *first, const float *e, const float *y) {
  // The analysis depends only on e, y and the previous frame's e and y, which both post-filters
  // took alike since they were made or reset; first's later passes leave E, Y, V and |Y|^2 alone.
  const bool same = first->E == pf->E && first->Y == pf->Y && first->V == pf->V &&
                    first->echoPower == pf->echoPower && first->cfg == pf->cfg &&
                    first->frameCount == pf->frameCount + 1u;
  if (!same) {
    AEC_PFILTER_Proc(pf, e, y);
    return;
  }
  const size_t sBytes = 4u * pf->cfg->frameShift;
  memcpy(pf->prevError, e, sBytes);
  memcpy(pf->prevEcho, y, sBytes);
  enhance(pf);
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
