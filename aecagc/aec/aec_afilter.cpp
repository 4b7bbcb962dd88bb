// Partitioned-block frequency-domain adaptive filter of one microphone channel.
#include "aec/aec_afilter.h"

#include <stdio.h>
#include <string.h>

#include "dsp/dsp_pcm.h"

static const char kNewName[] = "AEC_AFILTER_New";

// The transforms are unscaled both ways; the inverse needs 1/N, taken in double from fftSize2.
static float invN(const aec_cfg *cfg) { return static_cast<float>(1.0 / cfg->fftSize2); }

uint32_t AEC_AFILTER_LocMemSizeGet(const aec_cfg *cfg) {
  const uint32_t R = cfg->refChan, S = cfg->frameShift, T = cfg->taps;
  const uint32_t N = 2 * S, P = sizeof(void *), C = sizeof(kiss_fft_cpx);
  uint32_t n = mem_align8(sizeof(aec_afilter));
  n += mem_align8(S * 4) + 2 * mem_align8(N * 4);          // d, echo buffer, error block
  n += mem_align8(N * C) + mem_align8(2 * N * C);          // Y, E
  n += mem_align8(2 * N * 4);                             // power slots
  n += mem_align8(T * P) + T * (mem_align8(R * P) + R * mem_align8(N * C));  // partitions
  n += mem_align8(R * P);                                 // gradient pointers
  return n;
}

uint32_t AEC_AFILTER_ShareMemSizeGet(const aec_cfg *cfg) {
  const uint32_t R = cfg->refChan, S = cfg->frameShift;
  const uint32_t N = 2 * S, K = S + 1, C = sizeof(kiss_fft_cpx);
  return 2 * mem_align8(N * 4) + mem_align8(N * C) + R * mem_align8(K * C) + mem_align8(R * C);
}

static aec_afilter *newFail(int step) {
  mem_err_banner(kNewName, step);
  printf("%s [%d] fail\r\n", kNewName, 650);
  return nullptr;
}

template <typename P>
static P *localGet(aec_mem_locator *loc, uint32_t count) {
  return static_cast<P *>(aec_memLocatorGet(loc, count * static_cast<uint32_t>(sizeof(P)), 1));
}

template <typename P>
static P *shareGet(aec_mem_locator *loc, uint32_t count) {
  return static_cast<P *>(aec_memLocatorShMemGet(loc, count * static_cast<uint32_t>(sizeof(P)), 1));
}

aec_afilter *AEC_AFILTER_New(int c, aec_cfg *cfg, aec_rmatrix *rm, aec_mem_locator *loc) {
  if (rm == nullptr || loc == nullptr) {
    printf("%s [%d] params error\r\n", kNewName, 558);
    // A filter without its correlation matrix has no reference spectra to filter with.
    if (rm == nullptr) return nullptr;
  }
  if (cfg == nullptr) return newFail(562);
  const uint32_t R = cfg->refChan, S = cfg->frameShift, T = cfg->taps;
  const uint32_t N = 2 * S, K = S + 1;

  aec_afilter *f = localGet<aec_afilter>(loc, 1);
  if (f == nullptr) return newFail(562);
  memset(f, 0, sizeof *f);
  f->channel = c;
  f->cfg = cfg;
  f->fft = cfg->fft;
  f->rm = rm;
  if ((f->d = localGet<float>(loc, S)) == nullptr) return newFail(582);
  if ((f->echo = localGet<float>(loc, N)) == nullptr) return newFail(584);
  if ((f->errBlock = localGet<float>(loc, N)) == nullptr) return newFail(586);
  f->err = f->errBlock + S;
  if ((f->Y = localGet<kiss_fft_cpx>(loc, N)) == nullptr) return newFail(603);
  if ((f->E = localGet<kiss_fft_cpx>(loc, 2 * N)) == nullptr) return newFail(605);
  f->Ep = f->E;
  if ((f->power = localGet<float>(loc, 2 * N)) == nullptr) return newFail(607);
  if ((f->W = localGet<kiss_fft_cpx **>(loc, T)) == nullptr) return newFail(612);
  for (uint32_t t = 0; t < T; t++) {
    if ((f->W[t] = localGet<kiss_fft_cpx *>(loc, R)) == nullptr) return newFail(616);
    for (uint32_t r = 0; r < R; r++)
      if ((f->W[t][r] = localGet<kiss_fft_cpx>(loc, N)) == nullptr) return newFail(621);
  }
  if ((f->shA = shareGet<float>(loc, N)) == nullptr) return newFail(627);
  if ((f->wTime = shareGet<float>(loc, N)) == nullptr) return newFail(630);
  if ((f->shC = shareGet<kiss_fft_cpx>(loc, N)) == nullptr) return newFail(633);
  if ((f->G = localGet<kiss_fft_cpx *>(loc, R)) == nullptr) return newFail(636);
  for (uint32_t r = 0; r < R; r++)
    if ((f->G[r] = shareGet<kiss_fft_cpx>(loc, K)) == nullptr) return newFail(640);
  if ((f->v = shareGet<kiss_fft_cpx>(loc, R)) == nullptr) return newFail(644);
  return f;
}

void AEC_AFILTER_Proc(aec_afilter *f, const float *x) {
  const aec_cfg *cfg = f->cfg;
  const uint32_t R = cfg->refChan, S = cfg->frameShift, T = cfg->taps, K = cfg->bins;
  const uint32_t N = 2u * S;
  const float g = aecInputScale(cfg->hdr ? 3 : 2);

  // Microphone block d[n] = s[n] - a*s[n-1] on the scaled samples s (or d = s without pre-emphasis).
  if (cfg->preemphFlag) {
    const float a = cfg->preemph;
    float p = f->preState;
    for (uint32_t n = 0; n < S; n++) {
      const float s = g * x[n];
      f->d[n] = s - a * p;
      p = s;
    }
    f->preState = p;
  } else {
    for (uint32_t n = 0; n < S; n++) f->d[n] = g * x[n];
  }

  if (!f->adapt) {
    memset(f->echo, 0, N * sizeof(float));
    memset(f->errBlock, 0, S * sizeof(float));
    memcpy(f->err, f->d, S * sizeof(float));
  } else {
    // Y[k] = sum_t sum_r W[t][r][k] * X[t][r][k], X[t] the reference spectra t frames old.
    kiss_fft_cpx *Y = f->Y;
    memset(Y, 0, K * sizeof(kiss_fft_cpx));
    for (uint32_t t = 0; t < T; t++)
      for (uint32_t r = 0; r < R; r++) {
        const kiss_fft_cpx *Wtr = f->W[t][r], *Xtr = f->rm->X[t][r];
        for (uint32_t k = 0; k < K; k++) {
          Y[k].r += Wtr[k].r * Xtr[k].r - Wtr[k].i * Xtr[k].i;
          Y[k].i += Wtr[k].r * Xtr[k].i + Wtr[k].i * Xtr[k].r;
        }
      }
    // Overlap-save: the last S samples of the circular convolution are the linear echo estimate.
    dspFftInverse(f->fft->inv, reinterpret_cast<const float *>(Y), f->echo);
    const float c = invN(cfg);
    for (uint32_t n = 0; n < S; n++) {
      f->echo[n] = f->echo[S + n] * c;
      f->errBlock[n] = 0.0f;
      f->err[n] = f->d[n] - f->echo[n];
    }
  }

  dspFftForward(f->fft->fwd, f->errBlock, reinterpret_cast<float *>(f->E));
  f->Ep = f->E;
  f->popped = 0;

  // Channel 0 publishes |E[k]|^2 (zeros when not adapting) for the next frame's regularisation.
  if (f->channel == 0) {
    float *slot = f->power + f->powerW * N;
    f->powerW ^= 1;
    if (!f->adapt) {
      memset(slot, 0, K * sizeof(float));
    } else {
      for (uint32_t k = 0; k < K; k++) slot[k] = f->E[k].r * f->E[k].r + f->E[k].i * f->E[k].i;
    }
  }
}

void AEC_AFILTER_Update(aec_afilter *f) {
  const aec_cfg *cfg = f->cfg;
  const uint32_t R = cfg->refChan, T = cfg->taps, K = cfg->bins;
  const float mu = cfg->miu;
  const kiss_fft_cpx *E = f->Ep;
  kiss_fft_cpx *const *Pinv = f->rm->Rinv;

  if (R < 2) {
    // W += mu * (conj(X)*E) * P: the gradient divided by the regularised reference power.
    for (uint32_t t = 0; t < T; t++) {
      kiss_fft_cpx *Wt = f->W[t][0];
      const kiss_fft_cpx *Xt = f->rm->X[t][0];
      for (uint32_t k = 0; k < K; k++) {
        const float gr = mu * (Xt[k].r * E[k].r + Xt[k].i * E[k].i);
        const float gi = mu * (Xt[k].r * E[k].i - Xt[k].i * E[k].r);
        const kiss_fft_cpx P = Pinv[k][0];
        Wt[k].r += gr * P.r - gi * P.i;
        Wt[k].i += gr * P.i + gi * P.r;
      }
    }
    return;
  }

  AEC_AFILTER_UpdateAll(&f, 1);
}

void AEC_AFILTER_UpdateAll(aec_afilter *const *fs, int count) {
  if (count < 1) return;
  const aec_cfg *cfg = fs[0]->cfg;
  const uint32_t R = cfg->refChan, T = cfg->taps, K = cfg->bins;
  if (R < 2) {
    for (int c = 0; c < count; c++) AEC_AFILTER_Update(fs[c]);
    return;
  }
  // Several references: W[t][i] += mu * sum_j Pinv(i,j) * conj(X[t][j]) * E, which decorrelates
  // the references' gradients per bin. Pinv(i,j) for i > j is conj of stored (j,i). The factor
  // Z[t][i] = sum_j Pinv(i,j) * conj(X[t][j]) depends on the references alone, so it is formed
  // once per partition (in the first filter's gradient scratch) and every microphone then takes
  // W[t][i] += mu * Z[t][i] * E with its own error spectrum E: R^2 + M*R complex products per bin
  // and partition instead of M*R*(R + 1).
  const float mu = cfg->miu;
  const aec_rmatrix *rm = fs[0]->rm;
  const uint16_t *idx = cfg->pairIndex;
  kiss_fft_cpx *const *Pinv = rm->Rinv;
  kiss_fft_cpx *const *Z = fs[0]->G;
  kiss_fft_cpx *x = fs[0]->v;
  for (uint32_t t = 0; t < T; t++) {
    kiss_fft_cpx *const *Xt = rm->X[t];
    if (R == 2) {
      // stereo, written out: Z0 = P00 conj(x0) + P01 conj(x1), Z1 = P11 conj(x1) + conj(P01) conj(x0),
      // the terms in the order of the general loop below
      const kiss_fft_cpx *X0 = Xt[0], *X1 = Xt[1];
      for (uint32_t k = 0; k < K; k++) {
        const kiss_fft_cpx p00 = Pinv[k][0], p01 = Pinv[k][1], p11 = Pinv[k][2], x0 = X0[k], x1 = X1[k];
        Z[0][k].r = (p00.r * x0.r + p00.i * x0.i) + (p01.r * x1.r + p01.i * x1.i);
        Z[0][k].i = (p00.i * x0.r - p00.r * x0.i) + (p01.i * x1.r - p01.r * x1.i);
        Z[1][k].r = (p11.r * x1.r + p11.i * x1.i) + (p01.r * x0.r - p01.i * x0.i);
        Z[1][k].i = (p11.i * x1.r - p11.r * x1.i) - (p01.r * x0.i + p01.i * x0.r);
      }
    }
    for (uint32_t k = 0; k < K && R > 2; k++) {
      const kiss_fft_cpx *Pk = Pinv[k];
      for (uint32_t j = 0; j < R; j++) x[j] = Xt[j][k];
      for (uint32_t i = 0; i < R; i++) {
        float zr = 0.0f, zi = 0.0f;
        for (uint32_t j = i; j < R; j++) {
          const kiss_fft_cpx p = Pk[idx[i * R + j]];  // p * conj(x[j])
          zr += p.r * x[j].r + p.i * x[j].i;
          zi += p.i * x[j].r - p.r * x[j].i;
        }
        for (uint32_t j = 0; j < i; j++) {
          const kiss_fft_cpx p = Pk[idx[i * R + j]];  // conj(p) * conj(x[j])
          zr += p.r * x[j].r - p.i * x[j].i;
          zi -= p.r * x[j].i + p.i * x[j].r;
        }
        Z[i][k].r = zr;
        Z[i][k].i = zi;
      }
    }
    for (int c = 0; c < count; c++) {
      const kiss_fft_cpx *E = fs[c]->Ep;
      for (uint32_t i = 0; i < R; i++) {
        kiss_fft_cpx *Wti = fs[c]->W[t][i];
        const kiss_fft_cpx *Zi = Z[i];
        for (uint32_t k = 0; k < K; k++) {
          Wti[k].r += mu * (Zi[k].r * E[k].r - Zi[k].i * E[k].i);
          Wti[k].i += mu * (Zi[k].r * E[k].i + Zi[k].i * E[k].r);
        }
      }
    }
  }
}

void AEC_AFILTER_Constrain(aec_afilter *f) {
  const aec_cfg *cfg = f->cfg;
  const uint32_t R = cfg->refChan, S = cfg->frameShift, T = cfg->taps;
  const float c = invN(cfg);
  float *w = f->wTime;
  // Gradient constraint: back to the time domain, keep the first S samples of the response (with
  // the missing 1/N), zero the rest, and transform again, so no partition wraps around.
  for (uint32_t t = 0; t < T; t++)
    for (uint32_t r = 0; r < R; r++) {
      dspFftInverse(f->fft->inv, reinterpret_cast<const float *>(f->W[t][r]), w);
      for (uint32_t n = 0; n < S; n++) w[n] *= c;
      memset(w + S, 0, S * sizeof(float));
      dspFftForward(f->fft->fwd, w, reinterpret_cast<float *>(f->W[t][r]));
    }
}

void AEC_AFILTER_DataPop(aec_afilter *f, uint8_t *out) {
  const aec_cfg *cfg = f->cfg;
  const uint32_t S = cfg->frameShift;
  // De-emphasis z[n] = e[n] + a*z[n-1], in place and once per frame: a frame fetched both by the
  // callback path and by a per-channel pop must not be filtered twice.
  if (cfg->preemphFlag && !f->popped) {
    const float a = cfg->preemph;
    float z = f->deState;
    for (uint32_t n = 0; n < S; n++) {
      z = f->err[n] + a * z;
      f->err[n] = z;
    }
    f->deState = z;
  }
  f->popped = 1;
  aecPcmFromFloat(out, f->err, static_cast<int>(S), cfg->hdr);
}

void AEC_AFILTER_Reset(aec_afilter *f) {
  const aec_cfg *cfg = f->cfg;
  const uint32_t R = cfg->refChan, S = cfg->frameShift, T = cfg->taps, K = cfg->bins;
  f->frameCount = 0;
  f->powerW = 0;
  f->powerR = 0;
  f->preState = 0.0f;
  f->deState = 0.0f;
  memset(f->d, 0, S * sizeof(float));
  for (uint32_t t = 0; t < T; t++)
    for (uint32_t r = 0; r < R; r++) memset(f->W[t][r], 0, K * sizeof(kiss_fft_cpx));
}
