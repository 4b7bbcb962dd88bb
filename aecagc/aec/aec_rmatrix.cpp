// Correlation matrix of the echo canceller's references: spectra history, per-bin estimate,
// regularisation and inversion.
#include "aec/aec_rmatrix.h"

#include <math.h>
#include <stdio.h>
#include <string.h>

#include "aec/aec_vad.h"
#include "dsp/dsp_pcm.h"

static const char kNewName[] = "AEC_RMATRIX_New";

// Entries of a packed R x R Hermitian matrix: (i, j) for i <= j only.
static uint32_t packedCount(uint32_t R) { return R * (R + 1) / 2; }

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
  n += 3 * (mem_align8(K * P) + K * mem_align8(packedCount(R) * 8));  // Rxx, Rreg, Rinv
  if (R > 1) n += mem_align8(static_cast<uint32_t>(aecRMatrixWorkBytes(R)));  // inversion work area
  n += mem_align8(R * P);                                    // transform-block pointers
  return n;
}

uint32_t AEC_RMATRIX_ShareMemSizeGet(const aec_cfg *cfg) {
  return cfg->refChan * mem_align8(2u * cfg->frameShift * 4);
}

static aec_rmatrix *newFail(int step) {
  mem_err_banner(kNewName, step);
  printf("%s [%d] fail\r\n", kNewName, 738);
  return nullptr;
}

// Every packed matrix of the estimate back to the identity: diagonal (1, 0), others (0, 0).
static void estimateIdentity(aec_rmatrix *m) {
  const uint32_t R = m->cfg->refChan, K = m->cfg->bins;
  for (uint32_t k = 0; k < K; k++) {
    kiss_fft_cpx *Rk = m->Rxx[k];
    uint32_t pos = 0;
    for (uint32_t i = 0; i < R; i++)
      for (uint32_t j = i; j < R; j++, pos++) {
        Rk[pos].r = i == j ? 1.0f : 0.0f;
        Rk[pos].i = 0.0f;
      }
  }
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
      m->X[t][r] = static_cast<kiss_fft_cpx *>(aec_memLocatorGet(loc, N * sizeof(kiss_fft_cpx), 1));
      if (m->X[t][r] == nullptr) return newFail(677);
    }
  }

  kiss_fft_cpx ***const sets[3] = {&m->Rxx, &m->Rreg, &m->Rinv};
  const int steps[3][2] = {{684, 688}, {693, 697}, {702, 706}};
  for (int s = 0; s < 3; s++) {
    kiss_fft_cpx **a = static_cast<kiss_fft_cpx **>(aec_memLocatorGet(loc, K * sizeof(kiss_fft_cpx *), 1));
    if (a == nullptr) return newFail(steps[s][0]);
    for (uint32_t k = 0; k < K; k++) {
      a[k] = static_cast<kiss_fft_cpx *>(aec_memLocatorGet(loc, Q * sizeof(kiss_fft_cpx), 1));
      if (a[k] == nullptr) return newFail(steps[s][1]);
    }
    *sets[s] = a;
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
  }

  m->blk = static_cast<float **>(aec_memLocatorGet(loc, R * sizeof(float *), 1));
  if (m->blk == nullptr) return newFail(726);
  for (uint32_t r = 0; r < R; r++) {
    m->blk[r] = static_cast<float *>(aec_memLocatorShMemGet(loc, N * 4, 1));
    if (m->blk[r] == nullptr) return newFail(730);
  }

  estimateIdentity(m);
  return m;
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
  const float lambda = cfg->RxxLambdaFrame;
  const float oneMinus = 1.0f - lambda;
  kiss_fft_cpx **X = m->X[T];
  for (uint32_t k = 0; k < K; k++) {
    kiss_fft_cpx *Rk = m->Rxx[k];
    uint32_t pos = 0;
    for (uint32_t i = 0; i < R; i++) {
      const kiss_fft_cpx xi = X[i][k];
      for (uint32_t j = i; j < R; j++, pos++) {
        const kiss_fft_cpx xj = X[j][k];
        const float cr = xi.r * xj.r + xi.i * xj.i;
        const float ci = xi.r * xj.i - xi.i * xj.r;
        Rk[pos].r = lambda * Rk[pos].r + oneMinus * cr;
        Rk[pos].i = lambda * Rk[pos].i + oneMinus * ci;
      }
    }
  }
}

void AEC_RMATRIX_Regularize(aec_rmatrix *m, const float *P) {
  const aec_cfg *cfg = m->cfg;
  const uint32_t R = cfg->refChan, K = cfg->bins, Q = packedCount(R);
  if (R < 2) {
    // Rreg = Rxx + delta*exp(-Rxx) on the real part, delta = max(errPowerGain*P, deltaMax): the
    // loading fades as the reference power grows and follows the error power when it is small.
    for (uint32_t k = 0; k < K; k++) {
      float delta = cfg->errPowerGain * P[k];
      if (delta < cfg->deltaMax) delta = cfg->deltaMax;
      const kiss_fft_cpx x = m->Rxx[k][0];
      const float load = static_cast<float>(static_cast<double>(delta) * exp(-static_cast<double>(x.r)));
      m->Rreg[k][0].r = x.r + load;
      m->Rreg[k][0].i = x.i;
    }
    return;
  }
  // Diagonal loading by 1 % of the largest reference power seen so far over the bins 0..k.
  const uint16_t *idx = cfg->pairIndex;
  float mx = 0.0f;
  for (uint32_t k = 0; k < K; k++) {
    const kiss_fft_cpx *Rk = m->Rxx[k];
    kiss_fft_cpx *Gk = m->Rreg[k];
    for (uint32_t i = 0; i < R; i++) {
      const float d = Rk[idx[i * R + i]].r;
      if (d > mx) mx = d;
    }
    memcpy(Gk, Rk, Q * sizeof(kiss_fft_cpx));
    const float load = static_cast<float>(0.01 * static_cast<double>(mx));
    for (uint32_t i = 0; i < R; i++) {
      const uint16_t p = idx[i * R + i];
      Gk[p].r = Rk[p].r + load;
    }
  }
}

void AEC_RMATRIX_Shift(aec_rmatrix *m) {
  const uint32_t T = m->cfg->taps;
  kiss_fft_cpx **newest = m->X[T];
  for (uint32_t t = T; t > 0; t--) m->X[t] = m->X[t - 1];
  m->X[0] = newest;
}

void AEC_RMATRIX_Inverse(aec_rmatrix *m) {
  const uint32_t R = m->cfg->refChan, K = m->cfg->bins;
  m->invValid = 1;
  for (uint32_t k = 0; k < K; k++) {
    if (R < 2) {
      // 1/z = conj(z)/|z|^2; a power at or below 1e-7 leaves this bin and the later ones as they were.
      const kiss_fft_cpx z = m->Rreg[k][0];
      const float p = z.r * z.r + z.i * z.i;
      if (!(static_cast<double>(p) > 1.0e-7)) {
        m->invValid = 0;
        return;
      }
      m->Rinv[k][0].r = z.r / p;
      m->Rinv[k][0].i = -z.i / p;
    } else {
      const int rc = aecRMatrixInvProc(m->Rreg[k], m->Rinv[k], &m->inv);
      if (rc < 0) {
        printf("F%d aecRMatrixInvProc fail %d\r\n", static_cast<int>(m->frameCount), rc);
        m->invValid = 0;
        return;
      }
    }
  }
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
  for (uint32_t r = 0; r < R; r++) {
    m->preState[r] = 0.0f;
    memset(m->prev[r], 0, S * sizeof(float));
  }
  // Slot T is overwritten by the next update before anything reads it.
  for (uint32_t t = 0; t < T; t++)
    for (uint32_t r = 0; r < R; r++) memset(m->X[t][r], 0, K * sizeof(kiss_fft_cpx));
  estimateIdentity(m);
}
