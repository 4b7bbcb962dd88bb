// agc/agc_nr.cpp: minima-controlled noise estimate and MMSE amplitude gain per bin.
#include "agc/agc_nr.h"

#include <cmath>
#include <cstring>

#include "agc/agc_cfg.h"
#include "toolkit/mem_place.h"
#include "dsp/dsp_gain_factor.h"
#include "dsp/dsp_subnormal.h"

size_t NR_MemSizeGet(uint32_t F) {
  if (F < 1) return 0;
  const size_t K = agcFftSizeGet(static_cast<int32_t>(F)) / 2 + 1;
  return mem_align8(sizeof(AgcNr)) + mem_align8(2 * K * sizeof(float)) + 7 * mem_align8(K * sizeof(float));
}

AgcNr *NR_New(uint32_t F, uint32_t fs, uint32_t L, void **cursor) {
  const size_t size = NR_MemSizeGet(F);
  if (cursor == nullptr || *cursor == nullptr || size == 0) {
    mem_err_banner("NR_New", 389);
    return nullptr;
  }
  char *cur = static_cast<char *>(*cursor);
  memset(cur, 0, size);
  AgcNr *nr = reinterpret_cast<AgcNr *>(cur);
  cur += mem_align8(sizeof(AgcNr));
  nr->F = F;
  nr->fs = fs;
  nr->L = L;
  nr->delta = 5;
  nr->alpha = 0.3f;
  nr->alphaS = 0.6f;
  nr->alphaD = 0.8f;
  nr->alphaP = 0.1f;
  nr->xiMin = 0.0031622776f;  // 10^(-25 dB / 10)
  nr->gMin = 0.06309573f;     // 10^(-24 dB / 20)
  nr->init = 0;
  nr->K = agcFftSizeGet(static_cast<int32_t>(F)) / 2 + 1;
  nr->count = 0;
  const size_t kb = mem_align8(nr->K * sizeof(float));
  nr->X = reinterpret_cast<float *>(cur);
  cur += mem_align8(2 * nr->K * sizeof(float));
  float **arr[7] = {&nr->p, &nr->Xprev, &nr->lambda, &nr->S, &nr->Smin, &nr->Stmp, &nr->P};
  for (float **a : arr) {
    *a = reinterpret_cast<float *>(cur);
    cur += kb;
  }
  *cursor = cur;
  return nr;
}

// Gain of one bin from the posterior SNR gamma and the a priori SNR xi:
// W = xi / (xi + 1), v = gamma W, G = max(W F(v), Gmin).
static float nrGain(const AgcNr *nr, float gammaC, float xi) {
  const float W = xi / (xi + 1.0f);
  const float v = gammaC * W;
  float G = W * aecGainFactorInline(v);
  if (G < nr->gMin) G = nr->gMin;
  return G;
}

// fminf(a, b) written out as its definition, (a < b or b is not a number) ? a : b, so the
// minimum search compiles to a compare and a select instead of a library call per bin.
static inline float nrMin(float a, float b) { return (a < b || b != b) ? a : b; }

void NR_Proc(AgcNr *nr, const float *Y) {
  const uint32_t K = nr->K;
  nr->count++;
  for (uint32_t k = 0; k < K; k++) nr->P[k] = Y[2 * k] * Y[2 * k] + Y[2 * k + 1] * Y[2 * k + 1];
  if (nr->init == 0) {
    // The first frame is taken as all noise: gamma = 1 and xi = 1 - alpha in every bin.
    memcpy(nr->S, nr->P, K * sizeof(float));
    memcpy(nr->Smin, nr->P, K * sizeof(float));
    memcpy(nr->Stmp, nr->P, K * sizeof(float));
    memcpy(nr->lambda, nr->P, K * sizeof(float));
    const float G = nrGain(nr, 1.0f, 1.0f - nr->alpha);
    for (uint32_t k = 0; k < K; k++) {
      nr->X[2 * k] = G * Y[2 * k];
      nr->X[2 * k + 1] = G * Y[2 * k + 1];
      nr->Xprev[k] = nr->X[2 * k] * nr->X[2 * k] + nr->X[2 * k + 1] * nr->X[2 * k + 1];
    }
    nr->init = 1;
    return;
  }
  const float aS = nr->alphaS;
  // S, p and lambda decay through silence; below FLT_MIN they become 0 (the minima follow S)
  for (uint32_t k = 0; k < K; k++) nr->S[k] = dspFlushSubnormal((1.0f - aS) * nr->P[k] + aS * nr->S[k]);
  // Minimum search over periods of L frames: at a period's end the running minimum restarts
  // from the period's own minimum.
  if (nr->count % nr->L == 0) {
    for (uint32_t k = 0; k < K; k++) {
      nr->Smin[k] = nrMin(nr->Stmp[k], nr->S[k]);
      nr->Stmp[k] = nr->S[k];
    }
  } else {
    for (uint32_t k = 0; k < K; k++) {
      nr->Smin[k] = nrMin(nr->Smin[k], nr->S[k]);
      nr->Stmp[k] = nrMin(nr->Stmp[k], nr->S[k]);
    }
  }
  // p = alphaP p + (1 - alphaP) [S / Smin > delta]; lambda follows P at 1 - (alphaD + (1 - alphaD) p).
  const float aP = nr->alphaP, aD = nr->alphaD, delta = static_cast<float>(nr->delta);
  for (uint32_t k = 0; k < K; k++) {
    // S / Smin with Smin = 0 is +inf (above delta) for S > 0 and NaN (not above) for S = 0.
    const bool present = nr->Smin[k] == 0.0f ? nr->S[k] > 0.0f : nr->S[k] / nr->Smin[k] > delta;
    nr->p[k] = dspFlushSubnormal(aP * nr->p[k]);
    if (present) nr->p[k] = nr->p[k] + (1.0f - aP);
    const float aT = aD + (1.0f - aD) * nr->p[k];
    nr->lambda[k] = dspFlushSubnormal((1.0f - aT) * nr->P[k] + aT * nr->lambda[k]);
  }
  const float alpha = nr->alpha;
  for (uint32_t k = 0; k < K; k++) {
    if (nr->lambda[k] == 0.0f) {  // no power in this bin since creation
      nr->X[2 * k] = 0.0f;
      nr->X[2 * k + 1] = 0.0f;
      nr->Xprev[k] = 0.0f;
      continue;
    }
    const float gamma = nr->P[k] / nr->lambda[k];
    float gammaC, gamma1;
    if (gamma >= 40.0f) {
      gammaC = 40.0f;
      gamma1 = 39.0f;
    } else {
      gammaC = gamma;
      gamma1 = fmaxf(gamma - 1.0f, 0.0f);
    }
    // Decision-directed a priori SNR (Ephraim and Malah).
    float xi = (1.0f - alpha) * nr->Xprev[k] / nr->lambda[k] + alpha * gamma1;
    if (xi <= nr->xiMin) xi = nr->xiMin;
    const float G = nrGain(nr, gammaC, xi);
    nr->X[2 * k] = G * Y[2 * k];
    nr->X[2 * k + 1] = G * Y[2 * k + 1];
    nr->Xprev[k] = nr->X[2 * k] * nr->X[2 * k] + nr->X[2 * k + 1] * nr->X[2 * k + 1];
  }
}

void NR_Delete(AgcNr *nr) { (void)nr; }
