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

// Wiener gain W = xi / (xi + 1) and the gain G = max(W F(v), Gmin) at v = gamma W.
static inline float nrWiener(float xi) { return xi / (xi + 1.0f); }
static inline float nrFloor(float G, float gMin) { return G < gMin ? gMin : G; }

// keep ? v : +0, as a mask on the bits: a select whose arms the compiler cannot move into a
// branch (it would, to load Y only for the bins kept), so the pass vectorises.
static inline float nrKeep(bool keep, float v) {
  uint32_t u;
  memcpy(&u, &v, sizeof u);
  u &= keep ? 0xFFFFFFFFu : 0u;
  memcpy(&v, &u, sizeof v);
  return v;
}

// fminf(a, b) written out as its definition, (a < b or b is not a number) ? a : b, so the
// minimum search compiles to a compare and a select instead of a library call per bin.
static inline float nrMin(float a, float b) { return (a < b || b != b) ? a : b; }

void NR_Proc(AgcNr *nr, const float *Y) {
  const int K = static_cast<int>(nr->K);  // signed: 2k cannot wrap, so the strided loops vectorise
  float *P = nr->P, *S = nr->S, *Smin = nr->Smin, *Stmp = nr->Stmp, *p = nr->p, *lambda = nr->lambda;
  float *Xprev = nr->Xprev, *X = nr->X;
  nr->count++;
  for (int k = 0; k < K; k++) P[k] = Y[2 * k] * Y[2 * k] + Y[2 * k + 1] * Y[2 * k + 1];
  if (nr->init == 0) {
    // The first frame is taken as all noise: gamma = 1 and xi = 1 - alpha in every bin.
    memcpy(S, P, nr->K * sizeof(float));
    memcpy(Smin, P, nr->K * sizeof(float));
    memcpy(Stmp, P, nr->K * sizeof(float));
    memcpy(lambda, P, nr->K * sizeof(float));
    const float W = nrWiener(1.0f - nr->alpha);
    const float G = nrFloor(W * aecGainFactor(1.0f * W), nr->gMin);
    for (int k = 0; k < K; k++) {
      X[2 * k] = G * Y[2 * k];
      X[2 * k + 1] = G * Y[2 * k + 1];
      Xprev[k] = X[2 * k] * X[2 * k] + X[2 * k + 1] * X[2 * k + 1];
    }
    nr->init = 1;
    return;
  }
  const float aS = nr->alphaS;
  // S, p and lambda decay through silence; below FLT_MIN they become 0 (the minima follow S)
  for (int k = 0; k < K; k++) S[k] = dspFlushSubnormal((1.0f - aS) * P[k] + aS * S[k]);
  // Minimum search over periods of L frames: at a period's end the running minimum restarts
  // from the period's own minimum.
  if (nr->count % nr->L == 0) {
    for (int k = 0; k < K; k++) {
      Smin[k] = nrMin(Stmp[k], S[k]);
      Stmp[k] = S[k];
    }
  } else {
    for (int k = 0; k < K; k++) {
      Smin[k] = nrMin(Smin[k], S[k]);
      Stmp[k] = nrMin(Stmp[k], S[k]);
    }
  }
  // p = alphaP p + (1 - alphaP) [S / Smin > delta]; lambda follows P at 1 - (alphaD + (1 - alphaD) p).
  const float aP = nr->alphaP, aD = nr->alphaD, delta = static_cast<float>(nr->delta), rise = 1.0f - aP;
  for (int k = 0; k < K; k++) {
    // S >= 0, so S / Smin > delta is the whole rule: with Smin = 0 the quotient is +inf (above
    // delta) for S > 0 and NaN (not above) for S = 0. Adding 0 leaves p as it is (p >= +0), so
    // the update is an add of a selected constant, which vectorises.
    const bool present = S[k] / Smin[k] > delta;
    p[k] = dspFlushSubnormal(aP * p[k]) + (present ? rise : 0.0f);
    const float aT = aD + (1.0f - aD) * p[k];
    lambda[k] = dspFlushSubnormal((1.0f - aT) * P[k] + aT * lambda[k]);
  }
  // The gain in three steps, each of which vectorises: a pass leaves v in P and W in Xprev (both
  // read there first), the block form of the factor turns v into F(v) in place, a pass applies G.
  const float alpha = nr->alpha, xiMin = nr->xiMin, gMin = nr->gMin;
  for (int k = 0; k < K; k++) {
    const float gamma = P[k] / lambda[k];
    const bool clamp = gamma >= 40.0f;
    const float gammaC = clamp ? 40.0f : gamma;
    const float gm1 = gamma - 1.0f;
    const float gm1p = gm1 > 0.0f ? gm1 : 0.0f;  // fmaxf(gamma - 1, 0)
    const float gamma1 = clamp ? 39.0f : gm1p;
    // Decision-directed a priori SNR (Ephraim and Malah).
    const float xi0 = (1.0f - alpha) * Xprev[k] / lambda[k] + alpha * gamma1;
    const float xi = xi0 <= xiMin ? xiMin : xi0;
    const float W = nrWiener(xi);
    Xprev[k] = W;
    P[k] = gammaC * W;
  }
  aecGainFactorBlock(P, P, K);
  for (int k = 0; k < K; k++) {
    const bool keep = lambda[k] != 0.0f;  // 0: no power in this bin since creation, the output is 0
    const float G = nrFloor(Xprev[k] * P[k], gMin);
    const float re = G * Y[2 * k], im = G * Y[2 * k + 1];
    X[2 * k] = nrKeep(keep, re);
    X[2 * k + 1] = nrKeep(keep, im);
    Xprev[k] = nrKeep(keep, re * re + im * im);
  }
}

void NR_Delete(AgcNr *nr) { (void)nr; }
