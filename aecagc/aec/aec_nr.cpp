// Voice-call noise reducer: MCRA noise tracking and a decision-directed MMSE-style gain.
#include "aec/aec_nr.h"

#include <stdio.h>
#include <string.h>

#include "dsp/dsp_gain_factor.h"
#include "dsp/dsp_subnormal.h"

static uint32_t binBytes(const aec_cfg *cfg) { return mem_align8(4u * (cfg->frameShift + 1u)); }

uint32_t AEC_NR_LocMemSizeGet(const aec_cfg *cfg) {
  if (cfg == nullptr) return 0;
  // record; P, p, Stmp, S, Smin, spare, lambdaD (K floats each); output (K complex)
  return mem_align8(sizeof(aec_nr)) + 7u * binBytes(cfg) + mem_align8(8u * (cfg->frameShift + 1u));
}

uint32_t AEC_NR_ShareMemSizeGet(const aec_cfg *) { return 0; }

static float *binsGet(aec_mem_locator *loc, uint32_t bytes, int step) {
  float *a = static_cast<float *>(aec_memLocatorGet(loc, bytes, 1));
  if (a == nullptr) {
    mem_err_banner("AEC_NR_New", step);
  } else {
    memset(a, 0, bytes);
  }
  return a;
}

aec_nr *AEC_NR_New(const aec_cfg *cfg, aec_mem_locator *loc) {
  if (cfg == nullptr || loc == nullptr) {
    printf("%s [%d] params error\r\n", "AEC_NR_New", 92);
    return nullptr;
  }
  // The minimum window restarts when the frame count is a multiple of nrMcraL; 0 has no window.
  if (cfg->nrMcraL == 0) {
    printf("%s [%d] params error\r\n", "AEC_NR_New", 94);
    return nullptr;
  }
  const uint32_t K = cfg->frameShift + 1u;
  aec_nr *nr = static_cast<aec_nr *>(aec_memLocatorGet(loc, sizeof(aec_nr), 1));
  if (nr == nullptr) {
    mem_err_banner("AEC_NR_New", 97);
  } else {
    memset(nr, 0, sizeof *nr);
    nr->cfg = cfg;
    const uint32_t kb = 4u * K;
    if ((nr->P = binsGet(loc, kb, 102)) != nullptr && (nr->p = binsGet(loc, kb, 104)) != nullptr &&
        (nr->Stmp = binsGet(loc, kb, 106)) != nullptr && (nr->S = binsGet(loc, kb, 108)) != nullptr &&
        (nr->Smin = binsGet(loc, kb, 110)) != nullptr && (nr->spare = binsGet(loc, kb, 112)) != nullptr &&
        (nr->lambdaD = binsGet(loc, kb, 114)) != nullptr && (nr->out = binsGet(loc, 8u * K, 116)) != nullptr)
      return nr;
  }
  printf("%s [%d] fail\r\n", "AEC_NR_New", 122);
  return nullptr;
}

// One MCRA step over K bins. The arrays are the record's distinct buffers, restrict-qualified so
// that the pass vectorises without run-time overlap checks.
static void mcraUpdate(float *__restrict S, float *__restrict Smin, float *__restrict Stmp, float *__restrict p,
                       float *__restrict lambdaD, const float *__restrict P, const aec_cfg *cfg, bool windowEnd,
                       int K) {
  const float as = cfg->nrMcraAs, ad = cfg->nrMcraAd, ap = cfg->nrMcraAp, delta = cfg->nrMcraDelta;
  const float as1 = 1.f - as, ap1 = 1.f - ap, ad1 = 1.f - ad;
  for (int k = 0; k < K; ++k) {
    // S = as*S + (1 - as)*P: recursively smoothed noisy power. S, p and lambdaD decay through
    // silence; below FLT_MIN they become 0 (the minima follow S).
    const float s = dspFlushSubnormal(as * S[k] + as1 * P[k]);
    S[k] = s;
    // Smin follows the running minimum of S; at the end of every window of nrMcraL frames it
    // restarts from the minimum of that window, which forgets minima older than one window.
    const float smin0 = Smin[k], stmp0 = Stmp[k];
    const float sminEnd = stmp0 < s ? stmp0 : s, sminRun = s < smin0 ? s : smin0;
    const float stmpRun = s < stmp0 ? s : stmp0;
    const float smin = windowEnd ? sminEnd : sminRun;
    Smin[k] = smin;
    Stmp[k] = windowEnd ? s : stmpRun;
    // speech presence p = ap*p + (1 - ap)*[S/Smin > delta]
    const float pk = s / smin > delta ? ap * p[k] + ap1 : dspFlushSubnormal(ap * p[k]);
    p[k] = pk;
    // lambdaD = a*lambdaD + (1 - a)*P with a = ad + (1 - ad)*p: frozen while speech is present
    const float a = ad + ad1 * pk;
    lambdaD[k] = dspFlushSubnormal(a * lambdaD[k] + (1.f - a) * P[k]);
  }
}

void AEC_NR_Proc(aec_nr *nr, const float *E, const float *H) {
  const aec_cfg *cfg = nr->cfg;
  const int K = cfg->frameShift + 1;
  const float Gn = cfg->nrGamma, xin = cfg->nrPriorMin, gmin = cfg->nrGainFloor;
  float *P = nr->P, *Stmp = nr->Stmp, *S = nr->S, *Smin = nr->Smin, *lambdaD = nr->lambdaD;

  nr->frameCount += 1;
  const uint32_t n = nr->frameCount;
  for (int k = 0; k < K; ++k) P[k] = E[2 * k] * E[2 * k] + E[2 * k + 1] * E[2 * k + 1];

  // The passes below write every branch as a select between values computed on safe operands,
  // so that they vectorise; each selected value is the one the branch would compute.
  if (nr->started) {
    mcraUpdate(S, Smin, Stmp, nr->p, lambdaD, P, cfg, (n % cfg->nrMcraL) == 0, K);
  } else {
    // the first frame starts every tracker at its own power
    for (int k = 0; k < K; ++k) {
      S[k] = P[k];
      Smin[k] = P[k];
      Stmp[k] = P[k];
      lambdaD[k] = P[k];
    }
  }

  // gain in chunks of bins: the Wiener gain L and the gain factor's argument, then the factor,
  // then the product on E (L and the factor live on the stack)
  enum { kChunk = 64 };
  float Lw[kChunk], G[kChunk];
  const float xiFirst = 1.f - Gn;  // neutral previous-output term of the first frame
  const bool started = nr->started != 0;
  for (int k0 = 0; k0 < K; k0 += kChunk) {
    const int m = K - k0 < kChunk ? K - k0 : kChunk;
    for (int j = 0; j < m; ++j) {
      const int k = k0 + j;
      // posterior SNR r = P / lambdaD, clipped to 40; q = max(r - 1, 0) is its instantaneous
      // a-priori estimate. A bin with no noise estimate (r infinite or 0/0) takes the clip.
      const float r0 = P[k] / lambdaD[k];
      const bool unclipped = r0 < 40.f;
      const float r = unclipped ? r0 : 40.f;
      const float q0 = r0 > 1.f ? r0 - 1.f : 0.f;
      const float q = unclipped ? q0 : 39.f;
      // decision-directed a-priori SNR (Ephraim and Malah): xi = (1 - Gn)*H/lambdaD + Gn*q, at
      // least xin (which also replaces the 0/0 of a silent, noiseless bin), with a neutral
      // previous-output term 1 and no lower bound on the first frame
      const float xiDd = (1.f - Gn) * H[k] / lambdaD[k] + Gn * q;
      const float xiLo = xiDd > xin ? xiDd : xin, xi0 = xiFirst + Gn * q;
      const float xi = started ? xiLo : xi0;
      Lw[j] = xi / (xi + 1.f);
      G[j] = r * Lw[j];
    }
    aecGainFactorBlock(G, G, m);
    // Wiener gain L = xi / (xi + 1) corrected by the gain factor at v = r*L; floored, no ceiling
    for (int j = 0; j < m; ++j) {
      const int k = k0 + j;
      const float g0 = Lw[j] * G[j];
      const float g = g0 > gmin ? g0 : gmin;
      nr->out[2 * k] = g * E[2 * k];
      nr->out[2 * k + 1] = g * E[2 * k + 1];
    }
  }
  nr->started = 1;
}
