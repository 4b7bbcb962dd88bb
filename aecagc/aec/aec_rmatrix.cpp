// Correlation matrix of the echo canceller's references: spectra history, per-bin estimate,
// regularisation and inversion.
#include "aec/aec_rmatrix.h"

#include <math.h>
#include <stdio.h>
#include <string.h>

#include "aec/aec_cvec.h"
#include "aec/aec_vad.h"
#include "dsp/dsp_pcm.h"

static const char kNewName[] = "AEC_RMATRIX_New";

// Entries of a packed R x R Hermitian matrix: (i, j) for i <= j only.
static uint32_t packedCount(uint32_t R) { return R * (R + 1) / 2; }

// Floats of RinvSplit: blocks of four bins, the last one partly used, of 8 floats per entry.
static uint32_t splitFloats(uint32_t R, uint32_t K) { return packedCount(R) * 8 * ((K + 3) / 4); }

// The inverse every RinvInterval frames, with the references' factor kept in between.
static bool intervalOn(const aec_cfg *cfg) { return cfg->refChan > 1 && cfg->RinvInterval > 1; }
// Each block's factor formed once, with the inverse of its frame, and kept (RinvHistory).
static bool historyOn(const aec_cfg *cfg) { return cfg->refChan >= 2 && cfg->refChan <= 4 && cfg->RinvHistory; }
// Z is kept with either.
static bool factorKept(const aec_cfg *cfg) { return intervalOn(cfg) || historyOn(cfg); }

uint32_t AEC_RMATRIX_LocMemSizeGet(const aec_cfg *cfg) {
  const uint32_t R = cfg->refChan, S = cfg->frameShift, T = cfg->taps;
  const uint32_t N = 2 * S, K = S + 1, P = sizeof(void *);
  uint32_t n = mem_align8(sizeof(aec_rmatrix));
  n += mem_align8(R * 4);                                    // pre-emphasis states
  n += mem_align8(R * P) + R * mem_align8(S * 4);             // previous blocks
  n += mem_align8(R * S * 4);                                // spare
  n += mem_align8(S * 4);                                    // detector scratch
  n += mem_align8((T + 1) * P);                              // history slots
  n += (T + 1) * (mem_align8(R * P) + R * mem_align8(N * 8));
  n += 3 * mem_align8(K * packedCount(R) * 8);               // Rxx, Rreg, Rinv
  if (R > 1) n += mem_align8(static_cast<uint32_t>(aecRMatrixWorkBytes(R)));  // inversion work area
  if (R > 1) n += mem_align8(splitFloats(R, K) * 4);        // the inverse's split blocks
  if (R > 1) n += mem_align8(2 * K * 4);                     // the regularisation's load and trace
  if (factorKept(cfg)) n += mem_align8(T * P) + T * (mem_align8(R * P) + R * mem_align8(K * 8));  // Z
  if (intervalOn(cfg)) n += 2 * mem_align8(K * 4);          // the fresh traces and the scales
  if (historyOn(cfg)) n += 2 * mem_align8(R * K * 4);       // the fresh diagonals and this frame's inverses
  n += mem_align8(R * P);                                    // transform-block pointers
  return n;
}

uint32_t AEC_RMATRIX_ShareMemSizeGet(const aec_cfg *cfg) {
  return cfg->refChan * mem_align8(2u * cfg->frameShift * 4);
}

// Every kept factor to zero, that of the zero history (the factors of RinvHistory are read before
// they are formed); nothing without Z.
static void factorsClear(aec_rmatrix *m) {
  if (m->Z == nullptr) return;
  for (uint32_t t = 0; t < m->cfg->taps; t++)
    for (uint32_t r = 0; r < m->cfg->refChan; r++) memset(m->Z[t][r], 0, m->cfg->bins * sizeof(kiss_fft_cpx));
}

static aec_rmatrix *newFail(int step) {
  mem_err_banner(kNewName, step);
  printf("%s [%d] fail\r\n", kNewName, 738);
  return nullptr;
}

// Every packed matrix of the estimate back to its start: the identity, diagonal (1, 0), others
// (0, 0). The identity is the soft-constrained start of recursive least squares (Haykin,
// "Adaptive Filter Theory", ch. 9), which wants it small beside the reference power. It is an
// absolute level: at full scale 1.0 a -45 dBFS reference's bin power is about 1e-2, so the start
// dominates the single-reference normalisation 1/Rreg for about ln(100)/(1 - lambda) frames
// (1.6 s at the default archive's 0.34 s), while above -15 dBFS it is gone within a few frames.
// With RxxStartup a single reference starts at zero instead: the average of n frames is then
// (1 - lambda^n) times their mean, so the step of the first 1/(1 - lambda) frames is raised by
// 1/(1 - lambda^n) at every level, as loud references see it with the identity. Several
// references keep the identity, whose loading their first inverses need.
static void estimateStart(aec_rmatrix *m) {
  const uint32_t R = m->cfg->refChan, K = m->cfg->bins;
  const float d = m->cfg->RxxStartup && R == 1 ? 0.0f : 1.0f;
  kiss_fft_cpx *q = m->Rxx;
  for (uint32_t i = 0; i < R; i++)
    for (uint32_t j = i; j < R; j++, q += K)
      for (uint32_t k = 0; k < K; k++) q[k] = kiss_fft_cpx{i == j ? d : 0.0f, 0.0f};
}

aec_rmatrix *AEC_RMATRIX_New(aec_cfg *cfg, aec_mem_locator *loc) {
  if (cfg == nullptr) return newFail(644);
  const uint32_t R = cfg->refChan, S = cfg->frameShift, T = cfg->taps;
  const uint32_t N = 2 * S, K = S + 1, Q = packedCount(R);

  aec_rmatrix *m = static_cast<aec_rmatrix *>(aec_memLocatorGet(loc, sizeof(aec_rmatrix), 1));
  if (m == nullptr) return newFail(644);
  memset(m, 0, sizeof *m);
  m->cfg = cfg;
  m->fft = cfg->fft;

  m->preState = static_cast<float *>(aec_memLocatorGet(loc, R * 4, 1));
  if (m->preState == nullptr) return newFail(650);
  m->prev = static_cast<float **>(aec_memLocatorGet(loc, R * sizeof(float *), 1));
  if (m->prev == nullptr) return newFail(655);
  for (uint32_t r = 0; r < R; r++) {
    m->prev[r] = static_cast<float *>(aec_memLocatorGet(loc, S * 4, 1));
    if (m->prev[r] == nullptr) return newFail(659);
  }
  m->spare = static_cast<float *>(aec_memLocatorGet(loc, R * S * 4, 1));
  if (m->spare == nullptr) return newFail(663);
  m->vadU = static_cast<float *>(aec_memLocatorGet(loc, S * 4, 1));
  if (m->vadU == nullptr) return newFail(666);

  m->X = static_cast<kiss_fft_cpx ***>(aec_memLocatorGet(loc, (T + 1) * sizeof(kiss_fft_cpx **), 1));
  if (m->X == nullptr) return newFail(669);
  for (uint32_t t = 0; t <= T; t++) {
    m->X[t] = static_cast<kiss_fft_cpx **>(aec_memLocatorGet(loc, R * sizeof(kiss_fft_cpx *), 1));
    if (m->X[t] == nullptr) return newFail(673);
    for (uint32_t r = 0; r < R; r++) {
      void *x = aec_memLocatorGet(loc, N * sizeof(kiss_fft_cpx), 1);
      if (x == nullptr) return newFail(677);
      m->X[t][r] = static_cast<kiss_fft_cpx *>(aecCvecPlace(x, K * sizeof(kiss_fft_cpx), N * sizeof(kiss_fft_cpx)));
    }
  }

  kiss_fft_cpx **const sets[3] = {&m->Rxx, &m->Rreg, &m->Rinv};
  const int steps[3] = {684, 693, 702};
  for (int s = 0; s < 3; s++) {
    *sets[s] = static_cast<kiss_fft_cpx *>(aec_memLocatorGet(loc, K * Q * sizeof(kiss_fft_cpx), 1));
    if (*sets[s] == nullptr) return newFail(steps[s]);
  }

  if (R > 1) {
    m->work = static_cast<double *>(aec_memLocatorGet(loc, static_cast<uint32_t>(aecRMatrixWorkBytes(R)), 1));
    if (m->work == nullptr) return newFail(713);
    m->inv.R = static_cast<uint16_t>(R);
    m->inv.pairIndex = cfg->pairIndex;
    m->inv.RR = static_cast<uint16_t>(R * R);
    m->inv.matBytes = static_cast<uint16_t>(R * R * 8);
    for (int i = 0; i < AEC_RMATRIX_INV_MATS; i++) m->inv.mat[i] = m->work + i * R * R;
    memset(m->work, 0, aecRMatrixWorkBytes(R));
    m->RinvSplit = static_cast<float *>(aec_memLocatorGet(loc, splitFloats(R, K) * 4, 1));
    if (m->RinvSplit == nullptr) return newFail(715);
    m->regWork = static_cast<float *>(aec_memLocatorGet(loc, 2 * K * 4, 1));
    if (m->regWork == nullptr) return newFail(714);
  }

  if (factorKept(cfg)) {
    m->Z = static_cast<kiss_fft_cpx ***>(aec_memLocatorGet(loc, T * sizeof(kiss_fft_cpx **), 1));
    if (m->Z == nullptr) return newFail(716);
    for (uint32_t t = 0; t < T; t++) {
      m->Z[t] = static_cast<kiss_fft_cpx **>(aec_memLocatorGet(loc, R * sizeof(kiss_fft_cpx *), 1));
      if (m->Z[t] == nullptr) return newFail(718);
      for (uint32_t r = 0; r < R; r++) {
        m->Z[t][r] = static_cast<kiss_fft_cpx *>(aec_memLocatorGet(loc, K * sizeof(kiss_fft_cpx), 1));
        if (m->Z[t][r] == nullptr) return newFail(720);
      }
    }
  }
  m->history = historyOn(cfg);
  m->historyFrom = 1;
  if (m->history && cfg->RinvHistoryFrom > 1) m->historyFrom = cfg->RinvHistoryFrom < T ? cfg->RinvHistoryFrom : T;
  factorsClear(m);
  if (historyOn(cfg)) {
    m->diagFresh = static_cast<float *>(aec_memLocatorGet(loc, R * K * 4, 1));
    m->diagInv = static_cast<float *>(aec_memLocatorGet(loc, R * K * 4, 1));
    if (m->diagFresh == nullptr || m->diagInv == nullptr) return newFail(723);
  }
  if (intervalOn(cfg)) {
    m->traceFresh = static_cast<float *>(aec_memLocatorGet(loc, K * 4, 1));
    m->scale = static_cast<float *>(aec_memLocatorGet(loc, K * 4, 1));
    if (m->traceFresh == nullptr || m->scale == nullptr) return newFail(722);
  }
  m->invFresh = 1;

  m->blk = static_cast<float **>(aec_memLocatorGet(loc, R * sizeof(float *), 1));
  if (m->blk == nullptr) return newFail(726);
  for (uint32_t r = 0; r < R; r++) {
    m->blk[r] = static_cast<float *>(aec_memLocatorShMemGet(loc, N * 4, 1));
    if (m->blk[r] == nullptr) return newFail(730);
  }

  estimateStart(m);
  return m;
}

// The forgetting of AEC_RMATRIX_Update for two to four references, bit for bit: per four bins the
// R spectra are split once for all R(R+1)/2 pairs. On SSE2 the estimate stays interleaved
// (lambda times it, plus the new term's (1 - lambda) share interleaved), where splitting and
// joining it again would take four shuffles and their copies per pair.
template <uint32_t R>
static void correlationUpdate(aec_rmatrix *m) {
  const uint32_t K = m->cfg->bins, T = m->cfg->taps;
  const float lambda = m->cfg->RxxLambdaFrame;
  const float oneMinus = 1.0f - lambda;
  const aecV4 vl = aecV4Set(lambda), vo = aecV4Set(oneMinus);
  kiss_fft_cpx *const *X = m->X[T];
  kiss_fft_cpx *const Rxx = m->Rxx;
  uint32_t k = 0;
  for (; k + AEC_V4 <= K; k += AEC_V4) {
    aecV4 xr[R], xi[R];
#pragma GCC unroll 4
    for (uint32_t j = 0; j < R; j++) aecV4LoadCpx(&X[j][k].r, &xr[j], &xi[j]);
    kiss_fft_cpx *Rq = Rxx + k;
#pragma GCC unroll 4
    for (uint32_t i = 0; i < R; i++)
#pragma GCC unroll 4
      for (uint32_t j = i; j < R; j++, Rq += K) {
        const aecV4 cr = aecV4Add(aecV4Mul(xr[i], xr[j]), aecV4Mul(xi[i], xi[j]));
        const aecV4 ci = aecV4Sub(aecV4Mul(xr[i], xi[j]), aecV4Mul(xi[i], xr[j]));
#if defined(__SSE2__)
        const __m128 ur = _mm_mul_ps(vo, cr), ui = _mm_mul_ps(vo, ci);
        float *q = &Rq->r;
        _mm_storeu_ps(q, _mm_add_ps(_mm_mul_ps(vl, _mm_loadu_ps(q)), _mm_unpacklo_ps(ur, ui)));
        _mm_storeu_ps(q + 4, _mm_add_ps(_mm_mul_ps(vl, _mm_loadu_ps(q + 4)), _mm_unpackhi_ps(ur, ui)));
#else
        aecV4 rr, ri;
        aecV4LoadCpx(&Rq->r, &rr, &ri);
        aecV4StoreCpx(&Rq->r, aecV4Add(aecV4Mul(vl, rr), aecV4Mul(vo, cr)), aecV4Add(aecV4Mul(vl, ri), aecV4Mul(vo, ci)));
#endif
      }
  }
  for (; k < K; k++) {
    kiss_fft_cpx *Rq = Rxx + k;
    for (uint32_t i = 0; i < R; i++)
      for (uint32_t j = i; j < R; j++, Rq += K) {
        const kiss_fft_cpx xi = X[i][k], xj = X[j][k];
        const float cr = xi.r * xj.r + xi.i * xj.i;
        const float ci = xi.r * xj.i - xi.i * xj.r;
        Rq->r = lambda * Rq->r + oneMinus * cr;
        Rq->i = lambda * Rq->i + oneMinus * ci;
      }
  }
}

void AEC_RMATRIX_Update(aec_rmatrix *m, const float *refs) {
  const aec_cfg *cfg = m->cfg;
  const uint32_t R = cfg->refChan, S = cfg->frameShift, T = cfg->taps, K = cfg->bins;
  const float g = aecInputScale(cfg->hdr ? 3 : 2);
  const float a = cfg->preemph;

  // Overlap-save block per reference: [last frame, this frame], pre-emphasised with
  // v[n] = s[n] - a*s[n-1] on the scaled samples s when preemphFlag is set.
  for (uint32_t r = 0; r < R; r++) {
    const float *x = refs + r * S;
    float *blk = m->blk[r], *prev = m->prev[r];
    if (cfg->preemphFlag) {
      float p = m->preState[r];
      for (uint32_t n = 0; n < S; n++) {
        const float s = g * x[n];
        const float v = s - a * p;
        blk[n] = prev[n];
        prev[n] = v;
        blk[S + n] = v;
        p = s;
      }
      m->preState[r] = p;
    } else {
      for (uint32_t n = 0; n < S; n++) {
        blk[n] = prev[n];
        prev[n] = g * x[n];
        blk[S + n] = prev[n];
      }
    }
  }

  if (cfg->refVadFlag) {
    aecRefVadProc(m);
    if (!m->refActive) return;
  } else {
    m->refActive = 1;
  }

  // The newest spectra go into slot T, the oldest, which the shift then makes slot 0.
  for (uint32_t r = 0; r < R; r++) dspFftForward(m->fft->fwd, m->blk[r], reinterpret_cast<float *>(m->X[T][r]));

  // Exponential forgetting per bin and pair i <= j (packed row by row):
  // Rxx(i,j) = lambda*Rxx(i,j) + (1 - lambda)*conj(X_i)*X_j.
  switch (R) {
    case 2: correlationUpdate<2>(m); return;
    case 3: correlationUpdate<3>(m); return;
    case 4: correlationUpdate<4>(m); return;
    default: break;
  }
  const float lambda = cfg->RxxLambdaFrame;
  const float oneMinus = 1.0f - lambda;
  const aecV4 vl = aecV4Set(lambda), vo = aecV4Set(oneMinus);
  kiss_fft_cpx **X = m->X[T];
  kiss_fft_cpx *Rq = m->Rxx;
  for (uint32_t i = 0; i < R; i++)
    for (uint32_t j = i; j < R; j++, Rq += K) {
      const kiss_fft_cpx *Xi = X[i], *Xj = X[j];
      uint32_t k = 0;
      for (; k + AEC_V4 <= K; k += AEC_V4) {
        aecV4 ir, ii, jr, ji, rr, ri;
        aecV4LoadCpx(&Xi[k].r, &ir, &ii);
        aecV4LoadCpx(&Xj[k].r, &jr, &ji);
        aecV4LoadCpx(&Rq[k].r, &rr, &ri);
        const aecV4 cr = aecV4Add(aecV4Mul(ir, jr), aecV4Mul(ii, ji));
        const aecV4 ci = aecV4Sub(aecV4Mul(ir, ji), aecV4Mul(ii, jr));
        aecV4StoreCpx(&Rq[k].r, aecV4Add(aecV4Mul(vl, rr), aecV4Mul(vo, cr)), aecV4Add(aecV4Mul(vl, ri), aecV4Mul(vo, ci)));
      }
      for (; k < K; k++) {
        const kiss_fft_cpx xi = Xi[k], xj = Xj[k];
        const float cr = xi.r * xj.r + xi.i * xj.i;
        const float ci = xi.r * xj.i - xi.i * xj.r;
        Rq[k].r = lambda * Rq[k].r + oneMinus * cr;
        Rq[k].i = lambda * Rq[k].i + oneMinus * ci;
      }
    }
}

void AEC_RMATRIX_Regularize(aec_rmatrix *m, const float *P) {
  const aec_cfg *cfg = m->cfg;
  const uint32_t R = cfg->refChan, K = cfg->bins;
  if (R < 2) {
    // Rreg = Rxx + delta*exp(-Rxx) on the real part, delta = max(errPowerGain*P, deltaMax): the
    // loading fades as the reference power grows and follows the error power when it is small.
    for (uint32_t k = 0; k < K; k++) {
      float delta = cfg->errPowerGain * P[k];
      if (delta < cfg->deltaMax) delta = cfg->deltaMax;
      const kiss_fft_cpx x = m->Rxx[k];
      const float load = static_cast<float>(static_cast<double>(delta) * exp(-static_cast<double>(x.r)));
      m->Rreg[k].r = x.r + load;
      m->Rreg[k].i = x.i;
    }
    return;
  }
  // With RinvInterval F the inverse of F - 1 adapting frames in F is that of the last fresh one,
  // times the bin's scale: the trace of the fresh regularised matrix over the trace of this
  // frame's. The matrix's shape (the references' correlation) moves with the estimate's time
  // constant, but its level follows the references: a speech onset raises it by its power ratio
  // times 1 - lambda within a frame, and an unscaled stale inverse would step by that much too far.
  const bool fresh = !intervalOn(cfg) || m->invPhase == 0 || !m->invValid;
  m->invFresh = fresh;
  // Diagonal loading by 1 % of the largest reference power seen so far over the bins 0..k,
  // load[k] = 0.01 max_{k' <= k, i} Rxx(i,i)[k']. Only the diagonal changes: on a fresh frame the
  // off-diagonal planes are copied as they are and each diagonal plane is written once. Plane by
  // plane (contiguous bins); the trace sums the references in order 0 .. R-1.
  float *load = m->regWork, *trace = m->regWork + K;
  // First the largest diagonal of each bin (from 0: the estimate is never negative, and a NaN
  // entry is passed over), then its running maximum over the bins.
  for (uint32_t k = 0; k < K; k++) {
    load[k] = 0.0f;
    trace[k] = 0.0f;
  }
  for (uint32_t i = 0; i < R; i++) {
    const kiss_fft_cpx *x = m->Rxx + aecPackedAt(R, i, i) * K;
    for (uint32_t k = 0; k < K; k++) load[k] = x[k].r > load[k] ? x[k].r : load[k];
  }
  float mx = 0.0f;
  for (uint32_t k = 0; k < K; k++) {
    if (load[k] > mx) mx = load[k];
    load[k] = static_cast<float>(0.01 * static_cast<double>(mx));
  }
  for (uint32_t i = 0; i < R; i++) {
    const uint32_t q = aecPackedAt(R, i, i);
    const kiss_fft_cpx *x = m->Rxx + q * K;
    kiss_fft_cpx *reg = m->Rreg + q * K;
    float *dFresh = m->diagFresh != nullptr && fresh ? m->diagFresh + i * K : nullptr;
    float *dInv = m->diagInv != nullptr ? m->diagInv + i * K : nullptr;
    if (fresh) {
      for (uint32_t k = 0; k < K; k++) reg[k] = kiss_fft_cpx{x[k].r + load[k], x[k].i};
      for (uint32_t k = 0; k < K; k++) trace[k] += reg[k].r;
    } else {
      for (uint32_t k = 0; k < K; k++) trace[k] += x[k].r + load[k];
    }
    if (dInv != nullptr) {  // RinvHistory's levels
      for (uint32_t k = 0; k < K; k++) {
        const float d = x[k].r + load[k];
        if (dFresh != nullptr) dFresh[k] = d;
        dInv[k] = d > 0.0f ? 1.0f / d : 0.0f;
      }
    }
    if (fresh && i + 1 < R)  // the planes (i, i+1) .. (i, R-1), between this diagonal and the next
      memcpy(reg + K, x + K, (R - 1 - i) * K * sizeof(kiss_fft_cpx));
  }
  if (m->scale == nullptr) return;
  for (uint32_t k = 0; k < K; k++) {
    if (fresh) {
      m->traceFresh[k] = trace[k];
      m->scale[k] = 1.0f;
    } else {
      m->scale[k] = trace[k] > 0.0f ? m->traceFresh[k] / trace[k] : 1.0f;
    }
  }
}

void AEC_RMATRIX_Shift(aec_rmatrix *m) {
  const uint32_t T = m->cfg->taps;
  kiss_fft_cpx **newest = m->X[T];
  for (uint32_t t = T; t > 0; t--) m->X[t] = m->X[t - 1];
  m->X[0] = newest;
  if (m->Z != nullptr) {  // the oldest factor's slot becomes slot 0, formed by the next update
    kiss_fft_cpx **oldest = m->Z[T - 1];
    for (uint32_t t = T - 1; t > 0; t--) m->Z[t] = m->Z[t - 1];
    m->Z[0] = oldest;
  }
}

// Smallest eigenvalue a bin must be shown to have for the direct inverse: ten times the pivot
// limit of aecRMatrixInvProc. Every pivot of its two real factorisations is at least lambda_min
// (A = Re H has lambda_min(A) >= lambda_min(H), and F is a Schur complement of the real 2R x 2R
// form of H, whose eigenvalues are those of H), so such a bin never meets that limit.
static const double kDirectMinEig = 1.0e-6;

// Direct inverse of bin k of the packed Hermitian planes H (K bins each) into the planes out, in
// double, rounded to float once: for R = 2 the closed form (1/det) [[d, -b], [-conj(b), a]],
// det = a d - |b|^2; else H = L D L^H (L unit lower triangular, D real diagonal),
// M = L^-1 by forward substitution and H^-1(i,j) = sum_{m >= j} conj(M(m,i)) M(m,j) / D(m).
// lambda_min >= 1 / trace(H^-1), so the bin is certified when every D(m) > 0 (H positive
// definite) and trace(H^-1) <= 1 / kDirectMinEig. Returns false, out untouched, when the bin is
// not certified or a diagonal entry has an imaginary part (then H is not Hermitian and
// aecRMatrixInvProc decides). w: 6 R^2 + 2 R doubles.
static bool invDirect(const kiss_fft_cpx *H, kiss_fft_cpx *out, uint32_t K, uint32_t k, int R, double *w) {
  const double maxTrace = 1.0 / kDirectMinEig;
  if (R == 2) {
    const kiss_fft_cpx h00 = H[k], h01 = H[K + k], h11 = H[2 * K + k];
    if (h00.i != 0.0f || h11.i != 0.0f) return false;
    const double a = h00.r, d = h11.r, br = h01.r, bi = h01.i;
    const double det = a * d - (br * br + bi * bi);
    if (!(a > 0.0 && det > 0.0 && a + d <= maxTrace * det)) return false;
    const double inv = 1.0 / det;
    out[k] = kiss_fft_cpx{static_cast<float>(d * inv), 0.0f};
    out[K + k] = kiss_fft_cpx{static_cast<float>(-br * inv), static_cast<float>(-bi * inv)};
    out[2 * K + k] = kiss_fft_cpx{static_cast<float>(a * inv), 0.0f};
    return true;
  }
  double *Lr = w, *Li = w + R * R, *Mr = w + 2 * R * R, *Mi = w + 3 * R * R, *Ir = w + 4 * R * R,
         *Ii = w + 5 * R * R, *D = w + 6 * R * R, *Dinv = D + R;
  // H(i,j), i > j, is the conjugate of the stored (j,i); the stored rows run i <= j.
  int q = 0;
  for (int i = 0; i < R; i++)
    for (int j = i; j < R; j++, q++) {
      const kiss_fft_cpx h = H[q * K + k];
      if (i == j && h.i != 0.0f) return false;
      Lr[j * R + i] = h.r;  // the lower triangle of H, overwritten column by column by L
      Li[j * R + i] = -static_cast<double>(h.i);
    }
  for (int j = 0; j < R; j++) {
    // D(j) = H(j,j) - sum_{m<j} |L(j,m)|^2 D(m); L(i,j) = (H(i,j) - sum_{m<j} L(i,m) D(m) conj(L(j,m))) / D(j)
    double dj = Lr[j * R + j];
    for (int m = 0; m < j; m++) dj -= (Lr[j * R + m] * Lr[j * R + m] + Li[j * R + m] * Li[j * R + m]) * D[m];
    if (!(dj > 0.0)) return false;
    D[j] = dj;
    Dinv[j] = 1.0 / dj;
    for (int i = j + 1; i < R; i++) {
      double vr = Lr[i * R + j], vi = Li[i * R + j];
      for (int m = 0; m < j; m++) {
        // L(i,m) conj(L(j,m)) D(m)
        const double pr = Lr[i * R + m] * Lr[j * R + m] + Li[i * R + m] * Li[j * R + m];
        const double pi = Li[i * R + m] * Lr[j * R + m] - Lr[i * R + m] * Li[j * R + m];
        vr -= pr * D[m];
        vi -= pi * D[m];
      }
      Lr[i * R + j] = vr * Dinv[j];
      Li[i * R + j] = vi * Dinv[j];
    }
  }
  // M = L^-1, unit lower: M(i,j) = -sum_{j<=m<i} L(i,m) M(m,j).
  for (int j = 0; j < R; j++) {
    Mr[j * R + j] = 1.0;
    Mi[j * R + j] = 0.0;
    for (int i = j + 1; i < R; i++) {
      double sr = 0.0, si = 0.0;
      for (int m = j; m < i; m++) {
        sr += Lr[i * R + m] * Mr[m * R + j] - Li[i * R + m] * Mi[m * R + j];
        si += Lr[i * R + m] * Mi[m * R + j] + Li[i * R + m] * Mr[m * R + j];
      }
      Mr[i * R + j] = -sr;
      Mi[i * R + j] = -si;
    }
  }
  double trace = 0.0;
  for (int i = 0; i < R; i++)
    for (int j = i; j < R; j++) {
      double sr = 0.0, si = 0.0;
      for (int m = j; m < R; m++) {
        // conj(M(m,i)) M(m,j) / D(m)
        sr += (Mr[m * R + i] * Mr[m * R + j] + Mi[m * R + i] * Mi[m * R + j]) * Dinv[m];
        si += (Mr[m * R + i] * Mi[m * R + j] - Mi[m * R + i] * Mr[m * R + j]) * Dinv[m];
      }
      Ir[i * R + j] = sr;
      Ii[i * R + j] = i == j ? 0.0 : si;
      if (i == j) trace += sr;
    }
  if (!(trace <= maxTrace)) return false;
  q = 0;
  for (int i = 0; i < R; i++)
    for (int j = i; j < R; j++, q++)
      out[q * K + k] = kiss_fft_cpx{static_cast<float>(Ir[i * R + j]), static_cast<float>(Ii[i * R + j])};
  return true;
}

// Double arithmetic of the 4 x 4 inverse in lanes: one bin (D = double, M = bool), or two bins
// at once on SSE2 (d2, its lane masks m2), each lane the same IEEE operations as one bin.
static inline double dSet(double a, double) { return a; }
static inline double dNeg(double a) { return -a; }
static inline bool dGt(double a, double b) { return a > b; }
static inline bool dLe(double a, double b) { return a <= b; }
static inline bool dAnd(bool a, bool b) { return a && b; }
#if defined(__SSE2__)
struct d2 {
  __m128d v;
};
struct m2 {
  __m128d v;
};
static inline d2 operator+(d2 a, d2 b) { return d2{_mm_add_pd(a.v, b.v)}; }
static inline d2 operator-(d2 a, d2 b) { return d2{_mm_sub_pd(a.v, b.v)}; }
static inline d2 operator*(d2 a, d2 b) { return d2{_mm_mul_pd(a.v, b.v)}; }
static inline d2 operator/(d2 a, d2 b) { return d2{_mm_div_pd(a.v, b.v)}; }
static inline d2 dSet(double a, d2) { return d2{_mm_set1_pd(a)}; }
static inline d2 dNeg(d2 a) { return d2{_mm_xor_pd(a.v, _mm_set1_pd(-0.0))}; }  // the sign flip of -a
static inline m2 dGt(d2 a, d2 b) { return m2{_mm_cmpgt_pd(a.v, b.v)}; }
static inline m2 dLe(d2 a, d2 b) { return m2{_mm_cmple_pd(a.v, b.v)}; }
static inline m2 dAnd(m2 a, m2 b) { return m2{_mm_and_pd(a.v, b.v)}; }
#endif

template <typename D>
struct cd {
  D r, i;
};
template <typename D>
static inline cd<D> cdAdd(cd<D> a, cd<D> b) {
  return cd<D>{a.r + b.r, a.i + b.i};
}
template <typename D>
static inline cd<D> cdMul(cd<D> a, cd<D> b) {
  return cd<D>{a.r * b.r - a.i * b.i, a.r * b.i + a.i * b.r};
}
template <typename D>
static inline cd<D> cdMulConj(cd<D> a, cd<D> b) {  // a conj(b)
  return cd<D>{a.r * b.r + a.i * b.i, a.i * b.r - a.r * b.i};
}
template <typename D>
static inline cd<D> cdScale(D s, cd<D> a) {
  return cd<D>{s * a.r, s * a.i};
}
template <typename D>
static inline cd<D> cdNeg(cd<D> a) {
  return cd<D>{dNeg(a.r), dNeg(a.i)};
}

// Inverse of the 2 x 2 Hermitian [[p, q], [conj(q), s]] (p, s real): (1/det) [[s, -q], [-conj(q), p]],
// det = p s - |q|^2; the lanes where p > 0 and det > 0 (positive definite).
template <typename D, typename M>
static inline M inv2(D p, cd<D> q, D s, D *ip, cd<D> *iq, D *is) {
  const D det = p * s - (q.r * q.r + q.i * q.i);
  const D zero = dSet(0.0, p);
  const M ok = dAnd(dGt(p, zero), dGt(det, zero));
  const D inv = dSet(1.0, p) / det;
  *ip = s * inv;
  *iq = cd<D>{dNeg(q.r) * inv, dNeg(q.i) * inv};
  *is = p * inv;
  return ok;
}

// invDirect for R = 4 in 2 x 2 blocks, H = [[A, B], [B^H, D]]: with C = A^-1 B and the Schur
// complement S = D - B^H C, H^-1 = [[A^-1 + C S^-1 C^H, -C S^-1], [-S^-1 C^H, S^-1]]. A and S
// positive definite make H so; the certificate is invDirect's, trace(H^-1) <= 1 / kDirectMinEig.
// About 170 operations and two divisions instead of the general factorisation's 300 and four.
// h: the packed matrix row by row, (0,0) (0,1) (0,2) (0,3) (1,1) (1,2) (1,3) (2,2) (2,3) (3,3),
// with a real diagonal; o: its inverse, valid in the lanes returned.
template <typename D, typename M>
static M invBlock4(const cd<D> *h, cd<D> *o) {
  D a0, a2, s0, s2;
  cd<D> a1, s1;
  const M okA = inv2<D, M>(h[0].r, h[1], h[4].r, &a0, &a1, &a2);
  const cd<D> B00 = h[2], B01 = h[3], B10 = h[5], B11 = h[6];
  // C = A^-1 B, A^-1 = [[a0, a1], [conj(a1), a2]]
  const cd<D> a1c{a1.r, dNeg(a1.i)};
  const cd<D> C00 = cdAdd(cdScale(a0, B00), cdMul(a1, B10)), C01 = cdAdd(cdScale(a0, B01), cdMul(a1, B11));
  const cd<D> C10 = cdAdd(cdMul(a1c, B00), cdScale(a2, B10)), C11 = cdAdd(cdMul(a1c, B01), cdScale(a2, B11));
  // S = D - B^H C: S(i,j) = D(i,j) - sum_m conj(B(m,i)) C(m,j); the diagonal is real
  const D S00 = h[7].r - (cdMulConj(C00, B00).r + cdMulConj(C10, B10).r);
  const D S11 = h[9].r - (cdMulConj(C01, B01).r + cdMulConj(C11, B11).r);
  const cd<D> t = cdAdd(cdMulConj(C01, B00), cdMulConj(C11, B10));
  const cd<D> S01{h[8].r - t.r, h[8].i - t.i};
  const M okS = inv2<D, M>(S00, S01, S11, &s0, &s1, &s2);
  // E = C S^-1, S^-1 = [[s0, s1], [conj(s1), s2]]
  const cd<D> s1c{s1.r, dNeg(s1.i)};
  const cd<D> E00 = cdAdd(cdScale(s0, C00), cdMul(C01, s1c)), E01 = cdAdd(cdMul(C00, s1), cdScale(s2, C01));
  const cd<D> E10 = cdAdd(cdScale(s0, C10), cdMul(C11, s1c)), E11 = cdAdd(cdMul(C10, s1), cdScale(s2, C11));
  // upper left A^-1 + E C^H: (i,j) += sum_m E(i,m) conj(C(j,m))
  const D U00 = a0 + (cdMulConj(E00, C00).r + cdMulConj(E01, C01).r);
  const D U11 = a2 + (cdMulConj(E10, C10).r + cdMulConj(E11, C11).r);
  const cd<D> U01 = cdAdd(a1, cdAdd(cdMulConj(E00, C10), cdMulConj(E01, C11)));
  const M okT = dLe(U00 + U11 + s0 + s2, dSet(1.0 / kDirectMinEig, s0));
  const D zero = dSet(0.0, s0);
  o[0] = cd<D>{U00, zero};
  o[1] = U01;
  o[2] = cdNeg(E00);
  o[3] = cdNeg(E01);
  o[4] = cd<D>{U11, zero};
  o[5] = cdNeg(E10);
  o[6] = cdNeg(E11);
  o[7] = cd<D>{s0, zero};
  o[8] = s1;
  o[9] = cd<D>{s2, zero};
  return dAnd(dAnd(okA, okS), okT);
}

// invBlock4 of bin k, written to out when certified; false, out untouched, when not or when a
// diagonal entry has an imaginary part.
static bool invDirect4(const kiss_fft_cpx *H, kiss_fft_cpx *out, uint32_t K, uint32_t k) {
  cd<double> h[10], o[10];
  for (int q = 0; q < 10; q++) h[q] = cd<double>{H[q * K + k].r, H[q * K + k].i};
  if (h[0].i != 0.0 || h[4].i != 0.0 || h[7].i != 0.0 || h[9].i != 0.0) return false;
  if (!invBlock4<double, bool>(h, o)) return false;
  for (int q = 0; q < 10; q++)
    out[q * K + k] = kiss_fft_cpx{static_cast<float>(o[q].r), static_cast<float>(o[q].i)};
  return true;
}

#if defined(__SSE2__)
// invDirect4 of bins k and k + 1 at once, written to out only when both are certified (false,
// out untouched, otherwise): each bin as invDirect4 gives it.
static bool invDirect4Pair(const kiss_fft_cpx *H, kiss_fft_cpx *out, uint32_t K, uint32_t k) {
  cd<d2> h[10], o[10];
  for (int q = 0; q < 10; q++) {
    const __m128 v = _mm_loadu_ps(&H[q * K + k].r);  // (r0, i0, r1, i1)
    const __m128 s = _mm_shuffle_ps(v, v, _MM_SHUFFLE(3, 1, 2, 0));  // (r0, r1, i0, i1)
    h[q] = cd<d2>{d2{_mm_cvtps_pd(s)}, d2{_mm_cvtps_pd(_mm_movehl_ps(s, s))}};
  }
  const __m128d zero = _mm_setzero_pd();
  const __m128d real = _mm_and_pd(_mm_and_pd(_mm_cmpeq_pd(h[0].i.v, zero), _mm_cmpeq_pd(h[4].i.v, zero)),
                                  _mm_and_pd(_mm_cmpeq_pd(h[7].i.v, zero), _mm_cmpeq_pd(h[9].i.v, zero)));
  const m2 ok = invBlock4<d2, m2>(h, o);
  if (_mm_movemask_pd(_mm_and_pd(real, ok.v)) != 3) return false;
  for (int q = 0; q < 10; q++)
    _mm_storeu_ps(&out[q * K + k].r, _mm_unpacklo_ps(_mm_cvtpd_ps(o[q].r.v), _mm_cvtpd_ps(o[q].i.v)));
  return true;
}
#endif

// Bin k of several references through aecRMatrixInvProc; false, with invValid and invPhase 0,
// when it refuses the bin.
static bool invProcBin(aec_rmatrix *m, uint32_t k) {
  const uint32_t R = m->cfg->refChan, K = m->cfg->bins, Q = packedCount(R);
  // aecRMatrixInvProc leaves the descriptor's matrices 4 and 8 unused: they hold one bin's packed
  // matrix and its inverse (R(R+1)/2 complex fit in R^2 doubles).
  kiss_fft_cpx *h = reinterpret_cast<kiss_fft_cpx *>(m->inv.mat[4]);
  kiss_fft_cpx *o = reinterpret_cast<kiss_fft_cpx *>(m->inv.mat[8]);
  for (uint32_t q = 0; q < Q; q++) h[q] = m->Rreg[q * K + k];
  const int rc = aecRMatrixInvProc(h, o, &m->inv);
  if (rc < 0) {
    printf("F%d aecRMatrixInvProc fail %d\r\n", static_cast<int>(m->frameCount), rc);
    m->invValid = 0;
    m->invPhase = 0;
    return false;
  }
  for (uint32_t q = 0; q < Q; q++) m->Rinv[q * K + k] = o[q];
  return true;
}

// Complex single-precision vectors of four bins, for the single-precision inverse.
struct cv {
  aecV4 r, i;
};
static inline cv cvAdd(cv a, cv b) { return cv{aecV4Add(a.r, b.r), aecV4Add(a.i, b.i)}; }
static inline cv cvMul(cv a, cv b) {
  return cv{aecV4Sub(aecV4Mul(a.r, b.r), aecV4Mul(a.i, b.i)), aecV4Add(aecV4Mul(a.r, b.i), aecV4Mul(a.i, b.r))};
}
static inline cv cvMulConj(cv a, cv b) {  // a conj(b)
  return cv{aecV4Add(aecV4Mul(a.r, b.r), aecV4Mul(a.i, b.i)), aecV4Sub(aecV4Mul(a.i, b.r), aecV4Mul(a.r, b.i))};
}
static inline aecV4 cvReMulConj(cv a, cv b) { return aecV4Add(aecV4Mul(a.r, b.r), aecV4Mul(a.i, b.i)); }
static inline cv cvScale(aecV4 s, cv a) { return cv{aecV4Mul(s, a.r), aecV4Mul(s, a.i)}; }
static inline cv cvConj(cv a) { return cv{a.r, aecV4Sub(aecV4Set(0.0f), a.i)}; }
static inline cv cvNeg(cv a) { return cv{aecV4Sub(aecV4Set(0.0f), a.r), aecV4Sub(aecV4Set(0.0f), a.i)}; }

// Lane by lane 1/d, and whether each lane's 2 x 2 block [[p, .], [., s]] of determinant d is
// positive definite with margin: p > 0 and d > kSingleMargin p s, i.e. the squared correlation
// of the pair below 1 - kSingleMargin.
static const float kSingleMargin = 1.0e-3f;
static inline aecV4 recipChecked(aecV4 d, aecV4 p, aecV4 s, bool *ok) {
  float dv[AEC_V4], pv[AEC_V4], sv[AEC_V4];
  aecV4Store(dv, d);
  aecV4Store(pv, p);
  aecV4Store(sv, s);
  for (int l = 0; l < AEC_V4; l++) {
    ok[l] = ok[l] && pv[l] > 0.0f && dv[l] > kSingleMargin * pv[l] * sv[l];
    dv[l] = ok[l] ? 1.0f / dv[l] : 0.0f;
  }
  return aecV4Load(dv);
}

// invDirect4's block inverse of the four bins from k in single precision, each written where
// the bin is certified with margin (a real diagonal, both 2 x 2 pivot blocks as recipChecked
// asks, trace(H^-1) at most half invDirect4's bound); the others, in bin order, take invDirect4
// or else invProcBin. With the diagonal loading of AEC_RMATRIX_Regularize (1 % of the largest
// power of the bins up to this one) the condition number is at most about 401; the relative
// error (Frobenius norm) against the double inverse stays within the bound aec_rmatrix_test
// measures on nearly collinear references. False when invProcBin refuses a bin; the later bins
// are then left as they were.
static bool invSingle4(aec_rmatrix *m, uint32_t k) {
  const uint32_t K = m->cfg->bins;
  cv h[10];  // packed row by row, as invDirect4's
  for (int q = 0; q < 10; q++) aecV4LoadCpx(&m->Rreg[q * K + k].r, &h[q].r, &h[q].i);
  bool ok[AEC_V4];
  for (int l = 0; l < AEC_V4; l++) {
    const kiss_fft_cpx *H = m->Rreg + k + l;
    ok[l] = H[0].i == 0.0f && H[4 * K].i == 0.0f && H[7 * K].i == 0.0f && H[9 * K].i == 0.0f;
  }
  const aecV4 detA = aecV4Sub(aecV4Mul(h[0].r, h[4].r), cvReMulConj(h[1], h[1]));
  const aecV4 invA = recipChecked(detA, h[0].r, h[4].r, ok);
  const aecV4 a0 = aecV4Mul(h[4].r, invA), a2 = aecV4Mul(h[0].r, invA);
  const cv a1 = cvNeg(cvScale(invA, h[1])), a1c = cvConj(a1);
  const cv B00 = h[2], B01 = h[3], B10 = h[5], B11 = h[6];
  const cv C00 = cvAdd(cvScale(a0, B00), cvMul(a1, B10)), C01 = cvAdd(cvScale(a0, B01), cvMul(a1, B11));
  const cv C10 = cvAdd(cvMul(a1c, B00), cvScale(a2, B10)), C11 = cvAdd(cvMul(a1c, B01), cvScale(a2, B11));
  const aecV4 S00 = aecV4Sub(h[7].r, aecV4Add(cvReMulConj(C00, B00), cvReMulConj(C10, B10)));
  const aecV4 S11 = aecV4Sub(h[9].r, aecV4Add(cvReMulConj(C01, B01), cvReMulConj(C11, B11)));
  const cv tt = cvAdd(cvMulConj(C01, B00), cvMulConj(C11, B10));
  const cv S01{aecV4Sub(h[8].r, tt.r), aecV4Sub(h[8].i, tt.i)};
  const aecV4 detS = aecV4Sub(aecV4Mul(S00, S11), cvReMulConj(S01, S01));
  const aecV4 invS = recipChecked(detS, S00, S11, ok);
  const aecV4 s0 = aecV4Mul(S11, invS), s2 = aecV4Mul(S00, invS);
  const cv s1 = cvNeg(cvScale(invS, S01)), s1c = cvConj(s1);
  const cv E00 = cvAdd(cvScale(s0, C00), cvMul(C01, s1c)), E01 = cvAdd(cvMul(C00, s1), cvScale(s2, C01));
  const cv E10 = cvAdd(cvScale(s0, C10), cvMul(C11, s1c)), E11 = cvAdd(cvMul(C10, s1), cvScale(s2, C11));
  const aecV4 U00 = aecV4Add(a0, aecV4Add(cvReMulConj(E00, C00), cvReMulConj(E01, C01)));
  const aecV4 U11 = aecV4Add(a2, aecV4Add(cvReMulConj(E10, C10), cvReMulConj(E11, C11)));
  const cv U01 = cvAdd(a1, cvAdd(cvMulConj(E00, C10), cvMulConj(E01, C11)));
  float tr[AEC_V4];
  aecV4Store(tr, aecV4Add(aecV4Add(U00, U11), aecV4Add(s0, s2)));
  bool all = true;
  for (int l = 0; l < AEC_V4; l++) {
    ok[l] = ok[l] && tr[l] <= 0.5f / static_cast<float>(kDirectMinEig);
    all = all && ok[l];
  }
  const aecV4 zero = aecV4Set(0.0f);
  const cv o[10] = {{U00, zero}, U01, cvNeg(E00), cvNeg(E01), {U11, zero}, cvNeg(E10), cvNeg(E11), {s0, zero}, s1, {s2, zero}};
  if (all) {
    for (int q = 0; q < 10; q++) aecV4StoreCpx(&m->Rinv[q * K + k].r, o[q].r, o[q].i);
    return true;
  }
  float v[10][2 * AEC_V4];
  for (int q = 0; q < 10; q++) aecV4StoreCpx(v[q], o[q].r, o[q].i);
  for (int l = 0; l < AEC_V4; l++) {
    if (!ok[l]) {
      if (!invDirect4(m->Rreg, m->Rinv, K, k + l) && !invProcBin(m, k + l)) return false;
      continue;
    }
    for (int q = 0; q < 10; q++) m->Rinv[q * K + k + l] = kiss_fft_cpx{v[q][2 * l], v[q][2 * l + 1]};
  }
  return true;
}

static void inverseBins(aec_rmatrix *m) {
  const uint32_t R = m->cfg->refChan, K = m->cfg->bins;
  if (intervalOn(m->cfg)) {
    const uint16_t F = m->cfg->RinvInterval;
    if (!m->invFresh) {
      m->invPhase = static_cast<uint16_t>((m->invPhase + 1) % F);
      return;
    }
    m->invPhase = 1;  // set back to 0 below when an inverse fails
  }
  m->invValid = 1;
  if (R < 2) {
    for (uint32_t k = 0; k < K; k++) {
      // 1/z = conj(z)/|z|^2; a power at or below 1e-7 leaves this bin and the later ones as they were.
      const kiss_fft_cpx z = m->Rreg[k];
      const float p = z.r * z.r + z.i * z.i;
      if (!(static_cast<double>(p) > 1.0e-7)) {
        m->invValid = 0;
        return;
      }
      m->Rinv[k].r = z.r / p;
      m->Rinv[k].i = -z.i / p;
    }
    return;
  }
  uint32_t k = 0;
  if (R == 4 && m->cfg->RinvSingle)
    for (; k + AEC_V4 <= K; k += AEC_V4)
      if (!invSingle4(m, k)) return;
#if defined(__SSE2__)
  if (R == 4)
    for (; k + 2 <= K; k += 2)
      if (!invDirect4Pair(m->Rreg, m->Rinv, K, k))
        for (uint32_t l = k; l < k + 2; l++)
          if (!invDirect4(m->Rreg, m->Rinv, K, l) && !invProcBin(m, l)) return;
#endif
  for (; k < K; k++) {
    const bool direct = R == 4 ? invDirect4(m->Rreg, m->Rinv, K, k)
                               : invDirect(m->Rreg, m->Rinv, K, k, static_cast<int>(R), m->work);
    if (!direct && !invProcBin(m, k)) return;
  }
}

// A block that is at partition historyFrom - 1 on a frame whose inverse failed gets a zero factor
// with RinvHistory: it steps none of its older partitions on the later frames, as the frame itself
// steps none, rather than keeping an inverse of which some bins are this frame's and the others an
// older one's.
void AEC_RMATRIX_Inverse(aec_rmatrix *m) {
  inverseBins(m);
  if (m->history && !m->invValid)
    for (uint32_t r = 0; r < m->cfg->refChan; r++)
      memset(m->Z[m->historyFrom - 1][r], 0, m->cfg->bins * sizeof(kiss_fft_cpx));
}

// Inverse of a real R x R matrix M into Minv by Doolittle LU without pivoting: M = L*U with
// unit-diagonal L, then Minv = U^-1 * L^-1 by forward and back substitution. -1 when a pivot
// U[i][i] lies within 1e-7 of zero. Only the triangles that can be non-zero are written or read
// (L's strict lower part, U's upper part, L^-1 lower and U^-1 upper), so nothing needs zeroing.
static int luInverse(const double *M, double *Minv, double *L, double *U, double *Li, double *Ui, int R) {
  for (int i = 0; i < R; i++) {
    for (int j = i; j < R; j++) {
      double s = M[i * R + j];
      for (int m = 0; m < i; m++) s -= L[i * R + m] * U[m * R + j];
      U[i * R + j] = s;
    }
    const double piv = U[i * R + i];
    if (piv > -1.0e-7 && piv < 1.0e-7) {
      printf("Matrix inverse ++++\r\n");
      return -1;
    }
    const double d = 1.0 / piv;
    Ui[i * R + i] = d;
    for (int q = i + 1; q < R; q++) {
      double s = M[q * R + i];
      for (int m = 0; m < i; m++) s -= L[q * R + m] * U[m * R + i];
      L[q * R + i] = s * d;
    }
  }
  // L^-1: unit lower triangular, column by column: Li[i][j] = -sum_{j<=m<i} L[i][m]*Li[m][j].
  for (int j = 0; j < R; j++) {
    Li[j * R + j] = 1.0;
    for (int i = j + 1; i < R; i++) {
      double s = -L[i * R + j];
      for (int m = j + 1; m < i; m++) s -= L[i * R + m] * Li[m * R + j];
      Li[i * R + j] = s;
    }
  }
  // U^-1: upper triangular, Ui[i][i] = 1/U[i][i] (kept from the factorisation, so every division
  // by a pivot is one product), Ui[i][j] = -(sum_{i<m<=j} U[i][m]*Ui[m][j]) * Ui[i][i].
  for (int j = 0; j < R; j++)
    for (int i = j - 1; i >= 0; i--) {
      double s = 0.0;
      for (int m = i + 1; m <= j; m++) s += U[i * R + m] * Ui[m * R + j];
      Ui[i * R + j] = -s * Ui[i * R + i];
    }
  // Minv[i][j] = sum_m Ui[i][m]*Li[m][j], where Ui[i][m] = 0 for m < i and Li[m][j] = 0 for m < j.
  for (int i = 0; i < R; i++)
    for (int j = 0; j < R; j++) {
      int m = i > j ? i : j;
      double s = 0.0;
      for (; m < R; m++) s += Ui[i * R + m] * Li[m * R + j];
      Minv[i * R + j] = s;
    }
  return 0;
}

// (A + jB)^-1 = F^-1 - j*A^-1*B*F^-1 with F = A + B*A^-1*B, for Hermitian A + jB (A symmetric,
// B antisymmetric): two real inversions and real products instead of one complex inversion.
// The symmetry saves work: A^-1 and F are symmetric, so A^-1*B = -(B*A^-1)^T and F is formed
// on its upper triangle and mirrored, and only the upper triangle of A^-1*B*F^-1 is formed.
int aecRMatrixInvProc(const kiss_fft_cpx *H, kiss_fft_cpx *out, aec_rmatrix_inv *desc) {
  const int R = desc->R;
  const uint16_t *idx = desc->pairIndex;
  double *A = desc->mat[0], *B = desc->mat[1], *Ai = desc->mat[2], *BAi = desc->mat[3];
  double *F = desc->mat[5], *Fi = desc->mat[6], *AiB = desc->mat[7];
  double *L = desc->mat[9], *U = desc->mat[10], *Li = desc->mat[11], *Ui = desc->mat[12];

  for (int i = 0; i < R; i++)
    for (int j = 0; j < R; j++) {
      const kiss_fft_cpx p = H[idx[i * R + j]];
      A[i * R + j] = p.r;
      B[i * R + j] = j >= i ? static_cast<double>(p.i) : -static_cast<double>(p.i);
    }

  if (luInverse(A, Ai, L, U, Li, Ui, R) < 0) return -1;
  for (int i = 0; i < R; i++)
    for (int j = 0; j < R; j++) {
      double s = 0.0;
      for (int m = 0; m < R; m++) s += B[i * R + m] * Ai[m * R + j];
      BAi[i * R + j] = s;
      AiB[j * R + i] = -s;
    }
  for (int i = 0; i < R; i++)
    for (int j = i; j < R; j++) {
      double s = 0.0;
      for (int m = 0; m < R; m++) s += BAi[i * R + m] * B[m * R + j];
      F[i * R + j] = F[j * R + i] = A[i * R + j] + s;
    }
  if (luInverse(F, Fi, L, U, Li, Ui, R) < 0) return -1;

  for (int i = 0; i < R; i++)
    for (int j = i; j < R; j++) {
      double s = 0.0;
      for (int m = 0; m < R; m++) s += AiB[i * R + m] * Fi[m * R + j];
      kiss_fft_cpx *o = &out[idx[i * R + j]];
      o->r = static_cast<float>(Fi[i * R + j]);
      o->i = static_cast<float>(-s);
    }
  return 0;
}

void AEC_RMATRIX_Reset(aec_rmatrix *m) {
  const aec_cfg *cfg = m->cfg;
  const uint32_t R = cfg->refChan, S = cfg->frameShift, T = cfg->taps, K = cfg->bins;
  m->frameCount = 0;
  m->invPhase = 0;  // the next adapting frame inverts and forms every factor
  factorsClear(m);
  for (uint32_t r = 0; r < R; r++) {
    m->preState[r] = 0.0f;
    memset(m->prev[r], 0, S * sizeof(float));
  }
  // Slot T is overwritten by the next update before anything reads it.
  for (uint32_t t = 0; t < T; t++)
    for (uint32_t r = 0; r < R; r++) memset(m->X[t][r], 0, K * sizeof(kiss_fft_cpx));
  estimateStart(m);
}
