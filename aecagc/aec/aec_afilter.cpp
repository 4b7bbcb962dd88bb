// Partitioned-block frequency-domain adaptive filter of one microphone channel.
#include "aec/aec_afilter.h"

#include <stdio.h>
#include <string.h>

#include "aec/aec_cvec.h"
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

// The paired constraint's two N-complex buffers, 64 bytes of room to align them (R >= 2 only).
static uint32_t pairBytes(const aec_cfg *cfg) {
  return cfg->refChan >= 2 ? mem_align8(2 * 2 * cfg->frameShift * sizeof(kiss_fft_cpx) + 64) : 0;
}

uint32_t AEC_AFILTER_ShareMemSizeGet(const aec_cfg *cfg) {
  const uint32_t R = cfg->refChan, S = cfg->frameShift;
  const uint32_t N = 2 * S, K = S + 1, C = sizeof(kiss_fft_cpx);
  return 2 * mem_align8(N * 4) + mem_align8(N * C) + pairBytes(cfg) + R * mem_align8(K * C) + mem_align8(R * C);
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

// A spectrum of `count` complex (K used) at the first 64-byte boundary that leaves room for K.
static kiss_fft_cpx *spectrumGet(aec_mem_locator *loc, uint32_t count, uint32_t K) {
  void *p = aec_memLocatorGet(loc, count * static_cast<uint32_t>(sizeof(kiss_fft_cpx)), 1);
  if (p == nullptr) return nullptr;
  const uint32_t C = sizeof(kiss_fft_cpx);
  return static_cast<kiss_fft_cpx *>(aecCvecPlace(p, K * C, count * C));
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
  if ((f->Y = spectrumGet(loc, N, K)) == nullptr) return newFail(603);
  if ((f->E = spectrumGet(loc, 2 * N, K)) == nullptr) return newFail(605);
  f->Ep = f->E;
  if ((f->power = localGet<float>(loc, 2 * N)) == nullptr) return newFail(607);
  if ((f->W = localGet<kiss_fft_cpx **>(loc, T)) == nullptr) return newFail(612);
  for (uint32_t t = 0; t < T; t++) {
    if ((f->W[t] = localGet<kiss_fft_cpx *>(loc, R)) == nullptr) return newFail(616);
    for (uint32_t r = 0; r < R; r++)
      if ((f->W[t][r] = spectrumGet(loc, N, K)) == nullptr) return newFail(621);
  }
  // The share region keeps its documented layout (two N-float buffers, then N complex; a bin
  // vector of R complex last), which sets the share size callers allocate; only the N-complex
  // buffer is read, as the constraint's time-domain partition. With two or more references the
  // paired constraint's buffer follows it and holds the time-domain partition as well.
  if (shareGet<float>(loc, N) == nullptr) return newFail(627);
  if (shareGet<float>(loc, N) == nullptr) return newFail(630);
  kiss_fft_cpx *shC = shareGet<kiss_fft_cpx>(loc, N);
  if (shC == nullptr) return newFail(633);
  f->wTime = static_cast<float *>(aecCvecPlace(shC, N * 4, N * sizeof(kiss_fft_cpx)));
  if (R >= 2) {
    void *z = aec_memLocatorShMemGet(loc, pairBytes(cfg), 1);
    if (z == nullptr) return newFail(634);
    f->wTime = static_cast<float *>(aecCvecPlace(z, 2 * N * sizeof(kiss_fft_cpx), pairBytes(cfg))) + 2 * N;
  }
  if ((f->G = localGet<kiss_fft_cpx *>(loc, R)) == nullptr) return newFail(636);
  for (uint32_t r = 0; r < R; r++)
    if ((f->G[r] = shareGet<kiss_fft_cpx>(loc, K)) == nullptr) return newFail(640);
  if (shareGet<kiss_fft_cpx>(loc, R) == nullptr) return newFail(644);
  return f;
}

// Y[k] = sum_t sum_r W[t][r][k] * X[t][r][k], X[t] the reference spectra t frames old, summed
// in that order from 0, four bins at a time. With R a constant of the build (1 to 4) a
// partition's R terms are summed in registers, so Y makes one trip through memory per partition
// instead of one per reference; the partition's pointers are read once, as stores to Y could
// otherwise alias them.
template <uint32_t R>
static void echoSum(aec_afilter *f) {
  const aec_cfg *cfg = f->cfg;
  const uint32_t T = cfg->taps, K = cfg->bins;
  kiss_fft_cpx *Y = f->Y;
  memset(Y, 0, K * sizeof(kiss_fft_cpx));
  for (uint32_t t = 0; t < T; t++) {
    const kiss_fft_cpx *Wp[R], *Xp[R];
    for (uint32_t r = 0; r < R; r++) {
      Wp[r] = f->W[t][r];
      Xp[r] = f->rm->X[t][r];
    }
    uint32_t k = 0;
    for (; k + AEC_V4 <= K; k += AEC_V4) {
      aecV4 yr, yi;
      aecV4LoadCpx(&Y[k].r, &yr, &yi);
      for (uint32_t r = 0; r < R; r++) {
        aecV4 ar, ai, br, bi;
        aecV4LoadCpx(&Wp[r][k].r, &ar, &ai);
        aecV4LoadCpx(&Xp[r][k].r, &br, &bi);
        yr = aecV4Add(yr, aecV4Sub(aecV4Mul(ar, br), aecV4Mul(ai, bi)));
        yi = aecV4Add(yi, aecV4Add(aecV4Mul(ar, bi), aecV4Mul(ai, br)));
      }
      aecV4StoreCpx(&Y[k].r, yr, yi);
    }
    for (; k < K; k++)
      for (uint32_t r = 0; r < R; r++) {
        const kiss_fft_cpx a = Wp[r][k], b = Xp[r][k];
        Y[k].r += a.r * b.r - a.i * b.i;
        Y[k].i += a.r * b.i + a.i * b.r;
      }
  }
}

// Any R: the same sum, a trip through Y per partition and reference.
static void echoSumAny(aec_afilter *f) {
  const aec_cfg *cfg = f->cfg;
  const uint32_t R = cfg->refChan, T = cfg->taps, K = cfg->bins;
  kiss_fft_cpx *Y = f->Y;
  memset(Y, 0, K * sizeof(kiss_fft_cpx));
  for (uint32_t t = 0; t < T; t++)
    for (uint32_t r = 0; r < R; r++) {
      const kiss_fft_cpx *Wp = f->W[t][r], *Xp = f->rm->X[t][r];
      uint32_t k = 0;
      for (; k + AEC_V4 <= K; k += AEC_V4) {
        aecV4 ar, ai, br, bi, yr, yi;
        aecV4LoadCpx(&Wp[k].r, &ar, &ai);
        aecV4LoadCpx(&Xp[k].r, &br, &bi);
        aecV4LoadCpx(&Y[k].r, &yr, &yi);
        yr = aecV4Add(yr, aecV4Sub(aecV4Mul(ar, br), aecV4Mul(ai, bi)));
        yi = aecV4Add(yi, aecV4Add(aecV4Mul(ar, bi), aecV4Mul(ai, br)));
        aecV4StoreCpx(&Y[k].r, yr, yi);
      }
      for (; k < K; k++) {
        const kiss_fft_cpx a = Wp[k], b = Xp[k];
        Y[k].r += a.r * b.r - a.i * b.i;
        Y[k].i += a.r * b.i + a.i * b.r;
      }
    }
}

static void echoSpectrum(aec_afilter *f) {
  switch (f->cfg->refChan) {
    case 1: echoSum<1>(f); return;
    case 2: echoSum<2>(f); return;
    case 3: echoSum<3>(f); return;
    case 4: echoSum<4>(f); return;
    default: echoSumAny(f); return;
  }
}

// Rinv split into the step's RinvSplit in blocks of four bins (aec_rmatrix.h): per block, the
// entries (i, j), i <= j, row by row, each as its four real parts, then its four imaginary
// parts. Forming the factor then loads each entry's four bins without shuffles, all of a block
// at fixed offsets from one pointer. Done where a step starts, as Rinv may have been written
// since the last.
static void splitInverse(const aec_rmatrix *rm) {
  const uint32_t R = rm->cfg->refChan, K = rm->cfg->bins, Q = R * (R + 1) / 2;
  const uint16_t *idx = rm->cfg->pairIndex;
  for (uint32_t i = 0; i < R; i++)
    for (uint32_t j = i; j < R; j++) {
      const kiss_fft_cpx *p = rm->Rinv + idx[i * R + j] * K;
      float *d = rm->RinvSplit + aecPackedAt(R, i, j) * 2 * AEC_V4;
      uint32_t k = 0;
      for (; k + AEC_V4 <= K; k += AEC_V4, d += Q * 2 * AEC_V4) {
        aecV4 a, b;
        aecV4LoadCpx(&p[k].r, &a, &b);
        aecV4Store(d, a);
        aecV4Store(d + AEC_V4, b);
      }
      for (uint32_t l = 0; k < K; k++, l++) {
        d[l] = p[k].r;
        d[AEC_V4 + l] = p[k].i;
      }
    }
}

// Filters a fused step or echo sum takes at once: their pointers are read once per partition, as stores to
// W or Y could otherwise alias them.
enum { kGroup = 4 };

// Partitions t .. t + Np - 1 of echoSum for count (at most kGroup) filters with echo spectra Y,
// times the reference spectra of history slots xt .. xt + Np - 1 (xt = t: this frame's; t - 1:
// the next frame's, see AEC_AFILTER_AdaptAll): the Np R reference spectra loaded once per four
// bins for all filters, each Y loaded and stored once for all Np partitions, its terms added in
// echoSum's order.
template <uint32_t R, uint32_t Np>
static void echoPass(aec_afilter *const *fs, int count, uint32_t t, uint32_t xt, kiss_fft_cpx *const *Y) {
  const uint32_t K = fs[0]->cfg->bins;
  const kiss_fft_cpx *Wp[kGroup][Np][R], *Xp[Np][R];
  for (uint32_t p = 0; p < Np; p++)
    for (uint32_t r = 0; r < R; r++) Xp[p][r] = fs[0]->rm->X[xt + p][r];
  for (int c = 0; c < count; c++)
    for (uint32_t p = 0; p < Np; p++)
      for (uint32_t r = 0; r < R; r++) Wp[c][p][r] = fs[c]->W[t + p][r];
  uint32_t k = 0;
  for (; k + AEC_V4 <= K; k += AEC_V4) {
    aecV4 br[Np][R], bi[Np][R];
#pragma GCC unroll 8
    for (uint32_t p = 0; p < Np; p++)
#pragma GCC unroll 4
      for (uint32_t r = 0; r < R; r++) aecV4LoadCpx(&Xp[p][r][k].r, &br[p][r], &bi[p][r]);
    for (int c = 0; c < count; c++) {
      aecV4 yr, yi;
      aecV4LoadCpx(&Y[c][k].r, &yr, &yi);
#pragma GCC unroll 8
      for (uint32_t p = 0; p < Np; p++)
#pragma GCC unroll 4
        for (uint32_t r = 0; r < R; r++) {
          aecV4 ar, ai;
          aecV4LoadCpx(&Wp[c][p][r][k].r, &ar, &ai);
          yr = aecV4Add(yr, aecV4Sub(aecV4Mul(ar, br[p][r]), aecV4Mul(ai, bi[p][r])));
          yi = aecV4Add(yi, aecV4Add(aecV4Mul(ar, bi[p][r]), aecV4Mul(ai, br[p][r])));
        }
      aecV4StoreCpx(&Y[c][k].r, yr, yi);
    }
  }
  for (; k < K; k++)
    for (int c = 0; c < count; c++)
      for (uint32_t p = 0; p < Np; p++)
        for (uint32_t r = 0; r < R; r++) {
          const kiss_fft_cpx w = Wp[c][p][r][k], x = Xp[p][r][k];
          Y[c][k].r += w.r * x.r - w.i * x.i;
          Y[c][k].i += w.r * x.i + w.i * x.r;
        }
}

// echoSum for count (at most kGroup) filters of one correlation matrix, each Y bit for bit
// echoSum's.
template <uint32_t R>
static void echoGroup(aec_afilter *const *fs, int count) {
  const uint32_t T = fs[0]->cfg->taps, K = fs[0]->cfg->bins;
  kiss_fft_cpx *Y[kGroup];
  for (int c = 0; c < count; c++) {
    Y[c] = fs[c]->Y;
    memset(Y[c], 0, K * sizeof(kiss_fft_cpx));
  }
  // two partitions' R spectra per pass while they fit in the registers beside the sum
  const uint32_t Np = R <= 2 ? 2 : 1;
  uint32_t t = 0;
  for (; t + Np <= T; t += Np) echoPass<R, Np>(fs, count, t, t, Y);
  for (; t < T; t++) echoPass<R, 1>(fs, count, t, t, Y);
  for (int c = 0; c < count; c++) fs[c]->echoReady = 1;
}

// Partition t of the next frame's echo spectrum for count filters in groups of kGroup: its
// reference spectra are this frame's of slot xt (t - 1 after the step, 0 once the frame's Shift
// has made the new spectrum slot 0), added to the sums in Y.
template <uint32_t R>
static void echoNextPass(aec_afilter *const *fs, int count, uint32_t t, uint32_t xt) {
  for (int c = 0; c < count; c += kGroup) {
    const int n = count - c < kGroup ? count - c : kGroup;
    kiss_fft_cpx *Y[kGroup];
    for (int i = 0; i < n; i++) Y[i] = fs[c + i]->Y;
    echoPass<R, 1>(fs + c, n, t, xt, Y);
  }
}

// The echo spectra that AdaptAll has summed over partitions 1 .. T-1: partition 0 added with the
// new reference spectrum.
template <uint32_t R>
static void echoFinish(aec_afilter *const *fs, int count) {
  echoNextPass<R>(fs, count, 0, 0);
  for (int c = 0; c < count; c++) {
    fs[c]->echoReady = 1;
    fs[c]->echoNext = 0;
  }
}

template <uint32_t R>
static void echoGroups(aec_afilter *const *fs, int count) {
  for (int c = 0; c < count; c += kGroup) echoGroup<R>(fs + c, count - c < kGroup ? count - c : kGroup);
}

void AEC_AFILTER_EchoAll(aec_afilter *const *fs, int count) {
  bool next = count >= 1;
  for (int c = 0; c < count; c++) next = next && fs[c]->echoNext;
  if (next) {
    switch (fs[0]->cfg->refChan) {
      case 3: echoFinish<3>(fs, count); return;
      case 4: echoFinish<4>(fs, count); return;
      default: break;
    }
  }
  if (count < 2) return;  // one filter has nothing to share
  switch (fs[0]->cfg->refChan) {
    case 1: echoGroups<1>(fs, count); return;
    case 2: echoGroups<2>(fs, count); return;
    case 3: echoGroups<3>(fs, count); return;
    case 4: echoGroups<4>(fs, count); return;
    default: return;
  }
}

// One reference, partition t: W += mu * (conj(X)*E) * P, the gradient divided by the regularised
// reference power (P = Rinv, one complex per bin).
static void stepOne(aec_afilter *f, uint32_t t) {
  const uint32_t K = f->cfg->bins;
  const float mu = f->cfg->miu;
  const aecV4 vmu = aecV4Set(mu);
  const kiss_fft_cpx *E = f->Ep, *X = f->rm->X[t][0], *P = f->rm->Rinv;
  kiss_fft_cpx *W = f->W[t][0];
  uint32_t k = 0;
  for (; k + AEC_V4 <= K; k += AEC_V4) {
    aecV4 xr, xi, er, ei, pr, pi, wr, wi;
    aecV4LoadCpx(&X[k].r, &xr, &xi);
    aecV4LoadCpx(&E[k].r, &er, &ei);
    aecV4LoadCpx(&P[k].r, &pr, &pi);
    aecV4LoadCpx(&W[k].r, &wr, &wi);
    const aecV4 gr = aecV4Mul(vmu, aecV4Add(aecV4Mul(xr, er), aecV4Mul(xi, ei)));
    const aecV4 gi = aecV4Mul(vmu, aecV4Sub(aecV4Mul(xr, ei), aecV4Mul(xi, er)));
    aecV4StoreCpx(&W[k].r, aecV4Add(wr, aecV4Sub(aecV4Mul(gr, pr), aecV4Mul(gi, pi))),
                  aecV4Add(wi, aecV4Add(aecV4Mul(gr, pi), aecV4Mul(gi, pr))));
  }
  for (; k < K; k++) {
    const float gr = mu * (X[k].r * E[k].r + X[k].i * E[k].i);
    const float gi = mu * (X[k].r * E[k].i - X[k].i * E[k].r);
    W[k].r += gr * P[k].r - gi * P[k].i;
    W[k].i += gr * P[k].i + gi * P[k].r;
  }
}

// Several references, partition t: the references' share of the gradient,
// Z[i] = sum_j Pinv(i,j) * conj(X[t][j]) (Pinv(i,j) for i > j the conjugate of the stored (j,i)),
// summed from 0 over j = i..R-1, then j = 0..i-1, four bins at a time in registers, and kept
// split in G[i] (K complex): K real parts, then K imaginary parts. With rr = p.r x.r,
// ii = p.i x.i, ri = p.r x.i, ir = p.i x.r, a term p conj(x) adds (rr + ii, ir - ri) and
// conj(p x) adds rr - ii and subtracts ri + ir. It depends on the references alone, so one
// serves every microphone.
static void referenceFactor(const aec_rmatrix *rm, uint32_t t, kiss_fft_cpx *const *G) {
  const aec_cfg *cfg = rm->cfg;
  const uint32_t R = cfg->refChan, K = cfg->bins;
  const uint16_t *idx = cfg->pairIndex;
  kiss_fft_cpx *const *X = rm->X[t];
  uint32_t k = 0;
  for (; k + AEC_V4 <= K; k += AEC_V4)
    for (uint32_t i = 0; i < R; i++) {
      aecV4 zr = aecV4Set(0.0f), zi = aecV4Set(0.0f);
      for (uint32_t j = 0; j < R; j++) {
        const uint32_t jj = (i + j) % R;  // j = i..R-1, then 0..i-1
        aecV4 ar, ai, br, bi;
        aecV4LoadCpx(&rm->Rinv[idx[i * R + jj] * K + k].r, &ar, &ai);
        aecV4LoadCpx(&X[jj][k].r, &br, &bi);
        const aecV4 rr = aecV4Mul(ar, br), ii = aecV4Mul(ai, bi), ri = aecV4Mul(ar, bi), ir = aecV4Mul(ai, br);
        if (jj >= i) {  // p * conj(x) = (rr + ii, ir - ri)
          zr = aecV4Add(zr, aecV4Add(rr, ii));
          zi = aecV4Add(zi, aecV4Sub(ir, ri));
        } else {  // conj(p * x) = (rr - ii, -(ri + ir))
          zr = aecV4Add(zr, aecV4Sub(rr, ii));
          zi = aecV4Sub(zi, aecV4Add(ri, ir));
        }
      }
      float *Zr = reinterpret_cast<float *>(G[i]);
      aecV4Store(Zr + k, zr);
      aecV4Store(Zr + K + k, zi);
    }
  for (; k < K; k++)
    for (uint32_t i = 0; i < R; i++) {
      float zr = 0.0f, zi = 0.0f;
      for (uint32_t j = 0; j < R; j++) {
        const uint32_t jj = (i + j) % R;
        const kiss_fft_cpx a = rm->Rinv[idx[i * R + jj] * K + k], b = X[jj][k];
        const float rr = a.r * b.r, ii = a.i * b.i, ri = a.r * b.i, ir = a.i * b.r;
        if (jj >= i) {
          zr += rr + ii;
          zi += ir - ri;
        } else {
          zr += rr - ii;
          zi -= ri + ir;
        }
      }
      float *Zr = reinterpret_cast<float *>(G[i]);
      Zr[k] = zr;
      Zr[K + k] = zi;
    }
}

// The error spectrum's four bins from k, times the scale sc first when it is not null, split.
static inline void scaledError4(const kiss_fft_cpx *E, const float *sc, uint32_t k, aecV4 *er, aecV4 *ei) {
  aecV4LoadCpx(&E[k].r, er, ei);
  if (sc == nullptr) return;
  const aecV4 vs = aecV4Load(sc + k);
  *er = aecV4Mul(vs, *er);
  *ei = aecV4Mul(vs, *ei);
}

// Its bin k, times sc[k] first when sc is not null.
static inline kiss_fft_cpx scaledError(const kiss_fft_cpx *E, const float *sc, uint32_t k) {
  return sc != nullptr ? kiss_fft_cpx{sc[k] * E[k].r, sc[k] * E[k].i} : E[k];
}

// One microphone's step for partition t from the references' factor: W[t][i] += mu * Z[i] * E
// for every reference i, E read once per bin and multiplied by the scale sc first when it is not
// null.
static void stepFactor(aec_afilter *f, uint32_t t, kiss_fft_cpx *const *G, const float *sc) {
  const uint32_t R = f->cfg->refChan, K = f->cfg->bins;
  const float mu = f->cfg->miu;
  const aecV4 vmu = aecV4Set(mu);
  const kiss_fft_cpx *E = f->Ep;
  kiss_fft_cpx *const *W = f->W[t];
  uint32_t k = 0;
  for (; k + AEC_V4 <= K; k += AEC_V4) {
    aecV4 er, ei;
    scaledError4(E, sc, k, &er, &ei);
    for (uint32_t i = 0; i < R; i++) {
      const float *Z = reinterpret_cast<const float *>(G[i]);
      const aecV4 zr = aecV4Load(Z + k), zi = aecV4Load(Z + K + k);
      aecV4 wr, wi;
      aecV4LoadCpx(&W[i][k].r, &wr, &wi);
      aecV4StoreCpx(&W[i][k].r, aecV4Add(wr, aecV4Mul(vmu, aecV4Sub(aecV4Mul(zr, er), aecV4Mul(zi, ei)))),
                    aecV4Add(wi, aecV4Mul(vmu, aecV4Add(aecV4Mul(zr, ei), aecV4Mul(zi, er)))));
    }
  }
  for (; k < K; k++) {
    const kiss_fft_cpx e = scaledError(E, sc, k);
    for (uint32_t i = 0; i < R; i++) {
      const float *Z = reinterpret_cast<const float *>(G[i]);
      const float zr = Z[k], zi = Z[K + k];
      W[i][k].r += mu * (zr * e.r - zi * e.i);
      W[i][k].i += mu * (zr * e.i + zi * e.r);
    }
  }
}

// referenceFactor's Z[i] of the four bins from k of their block P of RinvSplit (the entry of
// (i, j) that of (min, max)) and the spectra X, its terms in its order, in registers: the R
// spectra are loaded once, and the loops unrolled, so the order (i + j) mod R, the entries'
// offsets and the choice of the term's sign are constants rather than a division, a pointer
// and a branch per term.
template <uint32_t R>
static inline void factorBlock(const float *P, kiss_fft_cpx *const *X, uint32_t k, aecV4 *zr, aecV4 *zi) {
  aecV4 xr[R], xi[R];
#pragma GCC unroll 4
  for (uint32_t j = 0; j < R; j++) aecV4LoadCpx(&X[j][k].r, &xr[j], &xi[j]);
#pragma GCC unroll 4
  for (uint32_t i = 0; i < R; i++) {
    zr[i] = aecV4Set(0.0f);
    zi[i] = aecV4Set(0.0f);
#pragma GCC unroll 4
    for (uint32_t j = 0; j < R; j++) {
      const uint32_t jj = (i + j) % R;  // j = i..R-1, then 0..i-1
      const float *p = P + aecPackedAt(R, i < jj ? i : jj, i < jj ? jj : i) * 2 * AEC_V4;
      const aecV4 ar = aecV4Load(p), ai = aecV4Load(p + AEC_V4);
      const aecV4 br = xr[jj], bi = xi[jj];
      const aecV4 rr = aecV4Mul(ar, br), ii = aecV4Mul(ai, bi), ri = aecV4Mul(ar, bi), ir = aecV4Mul(ai, br);
      if (jj >= i) {
        zr[i] = aecV4Add(zr[i], aecV4Add(rr, ii));
        zi[i] = aecV4Add(zi[i], aecV4Sub(ir, ri));
      } else {
        zr[i] = aecV4Add(zr[i], aecV4Sub(rr, ii));
        zi[i] = aecV4Sub(zi[i], aecV4Add(ri, ir));
      }
    }
  }
}

// factorBlock's Z[i] alone, for one i: its R terms in its order, each spectrum loaded as its term
// takes it (one de-interleaving load on NEON), so that the factor, the spectra and the sums of a
// block need not all stay in the sixteen vector registers at once; the products go into their
// sums as aecV4AddMul / aecV4SubMul, rounding as factorBlock's.
template <uint32_t R>
static inline void factorRow(const float *P, kiss_fft_cpx *const *X, uint32_t k, uint32_t i, aecV4 *zr, aecV4 *zi) {
  *zr = aecV4Set(0.0f);
  *zi = aecV4Set(0.0f);
#pragma GCC unroll 4
  for (uint32_t j = 0; j < R; j++) {
    const uint32_t jj = (i + j) % R;  // j = i..R-1, then 0..i-1
    const float *p = P + aecPackedAt(R, i < jj ? i : jj, i < jj ? jj : i) * 2 * AEC_V4;
    const aecV4 ar = aecV4Load(p), ai = aecV4Load(p + AEC_V4);
    aecV4 br, bi;
    aecV4LoadCpx(&X[jj][k].r, &br, &bi);
    if (jj >= i) {  // p * conj(x) = (rr + ii, ir - ri)
      *zr = aecV4Add(*zr, aecV4AddMul(aecV4Mul(ar, br), ai, bi));
      *zi = aecV4Add(*zi, aecV4SubMul(aecV4Mul(ai, br), ar, bi));
    } else {  // conj(p * x) = (rr - ii, -(ri + ir))
      *zr = aecV4Add(*zr, aecV4SubMul(aecV4Mul(ar, br), ai, bi));
      *zi = aecV4Sub(*zi, aecV4AddMul(aecV4Mul(ar, bi), ai, br));
    }
  }
}

// The same for the single bin k, lane l of its block P.
template <uint32_t R>
static inline void factorBin(const float *P, uint32_t l, kiss_fft_cpx *const *X, uint32_t k, float *zr, float *zi) {
  for (uint32_t i = 0; i < R; i++) {
    zr[i] = 0.0f;
    zi[i] = 0.0f;
    for (uint32_t j = 0; j < R; j++) {
      const uint32_t jj = (i + j) % R;
      const float *p = P + aecPackedAt(R, i < jj ? i : jj, i < jj ? jj : i) * 2 * AEC_V4 + l;
      const kiss_fft_cpx a{p[0], p[AEC_V4]}, b = X[jj][k];
      const float rr = a.r * b.r, ii = a.i * b.i, ri = a.r * b.i, ir = a.i * b.r;
      if (jj >= i) {
        zr[i] += rr + ii;
        zi[i] += ir - ri;
      } else {
        zr[i] += rr - ii;
        zi[i] -= ri + ir;
      }
    }
  }
}

// Where stepError keeps a filter's scaled error: the 2K floats after its spectrum (aec_afilter.h),
// split (K real parts, then K imaginary parts) with SSE2, whose block step takes four bins' real
// parts without a shuffle, and interleaved elsewhere (one de-interleaving load on NEON); read
// four bins from k, or bin k.
static float *stepErrorOf(const aec_afilter *f) { return reinterpret_cast<float *>(f->E + f->cfg->bins); }
#if defined(__SSE2__)
enum { kErrorSplit = 1 };
#else
enum { kErrorSplit = 0 };
#endif
static inline void stepErrorLoad(const float *Es, uint32_t K, uint32_t k, aecV4 *er, aecV4 *ei) {
  if (kErrorSplit) {
    *er = aecV4Load(Es + k);
    *ei = aecV4Load(Es + K + k);
  } else {
    aecV4LoadCpx(Es + 2 * k, er, ei);
  }
}
static inline kiss_fft_cpx stepErrorBin(const float *Es, uint32_t K, uint32_t k) {
  return kErrorSplit ? kiss_fft_cpx{Es[k], Es[K + k]} : kiss_fft_cpx{Es[2 * k], Es[2 * k + 1]};
}

// stepFactor's step W[i] += Z[i] * (mu E) of the four bins from k for count (at most kGroup)
// filters with partitions W[c][i] and the scaled errors Es[c] of stepError. With Echo each
// updated W[c][i], still in registers, adds W[c][i] * Xn[i] to the sum Y[c] (echoPass's term,
// Xn the next frame's reference spectra of this partition).
template <uint32_t R, bool Echo>
static inline void applyBlock(const float *const *Es, uint32_t K, kiss_fft_cpx *const (*W)[R], int count, uint32_t k,
                              const aecV4 *zr, const aecV4 *zi, kiss_fft_cpx *const *Y, const kiss_fft_cpx *const *Xn) {
#if defined(__SSE2__)
  // SSE2 has no de-interleaving load or interleaving store: W and Y stay interleaved here, as
  // (lo, hi) = bins (k, k+1) and (k+2, k+3). The step Z E is formed split and interleaved once
  // (two unpacks) instead of splitting W and joining it again (four shuffles and their copies),
  // and W X is taken interleaved, with X's real parts duplicated (xr) and its imaginary parts
  // duplicated and negated in the real lanes (xi): W X = W xr + swap(W) xi, whose lanes are
  // (wr xr + wi (-xi), wi xr + wr xi), the split form's wr xr - wi xi and wr xi + wi xr exactly.
  // Every lane rounds as the split form below. The swap is an integer shuffle, which copies as
  // it permutes (the float one overwrites its first operand).
  __m128 xr[R][2], xi[R][2];
  if (Echo) {
    const __m128 reNeg = _mm_set_ps(0.0f, -0.0f, 0.0f, -0.0f);
#pragma GCC unroll 4
    for (uint32_t i = 0; i < R; i++)
      for (int h = 0; h < 2; h++) {
        const __m128 x = _mm_loadu_ps(&Xn[i][k].r + 4 * h);
        xr[i][h] = _mm_shuffle_ps(x, x, _MM_SHUFFLE(2, 2, 0, 0));
        xi[i][h] = _mm_xor_ps(_mm_shuffle_ps(x, x, _MM_SHUFFLE(3, 3, 1, 1)), reNeg);
      }
  }
  for (int c = 0; c < count; c++) {
    aecV4 er, ei;
    stepErrorLoad(Es[c], K, k, &er, &ei);
    __m128 y[2];
    if (Echo)
      for (int h = 0; h < 2; h++) y[h] = _mm_loadu_ps(&Y[c][k].r + 4 * h);
#pragma GCC unroll 4
    for (uint32_t i = 0; i < R; i++) {
      const __m128 gr = _mm_sub_ps(_mm_mul_ps(zr[i], er), _mm_mul_ps(zi[i], ei));
      const __m128 gi = _mm_add_ps(_mm_mul_ps(zr[i], ei), _mm_mul_ps(zi[i], er));
      const __m128 g[2] = {_mm_unpacklo_ps(gr, gi), _mm_unpackhi_ps(gr, gi)};
      float *w = &W[c][i][k].r;
      for (int h = 0; h < 2; h++) {
        const __m128 v = _mm_add_ps(_mm_loadu_ps(w + 4 * h), g[h]);
        _mm_storeu_ps(w + 4 * h, v);
        if (Echo) {
          const __m128 s = _mm_castsi128_ps(_mm_shuffle_epi32(_mm_castps_si128(v), _MM_SHUFFLE(2, 3, 0, 1)));
          y[h] = _mm_add_ps(y[h], _mm_add_ps(_mm_mul_ps(v, xr[i][h]), _mm_mul_ps(s, xi[i][h])));
        }
      }
    }
    if (Echo)
      for (int h = 0; h < 2; h++) _mm_storeu_ps(&Y[c][k].r + 4 * h, y[h]);
  }
#else
  aecV4 xr[R], xi[R];
  if (Echo)
#pragma GCC unroll 4
    for (uint32_t i = 0; i < R; i++) aecV4LoadCpx(&Xn[i][k].r, &xr[i], &xi[i]);
  for (int c = 0; c < count; c++) {
    aecV4 er, ei, yr, yi;
    stepErrorLoad(Es[c], K, k, &er, &ei);
    if (Echo) aecV4LoadCpx(&Y[c][k].r, &yr, &yi);
#pragma GCC unroll 4
    for (uint32_t i = 0; i < R; i++) {
      aecV4 wr, wi;
      aecV4LoadCpx(&W[c][i][k].r, &wr, &wi);
      wr = aecV4Add(wr, aecV4SubMul(aecV4Mul(zr[i], er), zi[i], ei));
      wi = aecV4Add(wi, aecV4AddMul(aecV4Mul(zr[i], ei), zi[i], er));
      aecV4StoreCpx(&W[c][i][k].r, wr, wi);
      if (Echo) {
        yr = aecV4Add(yr, aecV4SubMul(aecV4Mul(wr, xr[i]), wi, xi[i]));
        yi = aecV4Add(yi, aecV4AddMul(aecV4Mul(wr, xi[i]), wi, xr[i]));
      }
    }
    if (Echo) aecV4StoreCpx(&Y[c][k].r, yr, yi);
  }
#endif
}

template <uint32_t R, bool Echo>
static inline void applyBin(const float *const *Es, uint32_t K, kiss_fft_cpx *const (*W)[R], int count, uint32_t k,
                            const float *zr, const float *zi, kiss_fft_cpx *const *Y, const kiss_fft_cpx *const *Xn) {
  for (int c = 0; c < count; c++) {
    const kiss_fft_cpx e = stepErrorBin(Es[c], K, k);
    for (uint32_t i = 0; i < R; i++) {
      kiss_fft_cpx &w = W[c][i][k];
      w.r += zr[i] * e.r - zi[i] * e.i;
      w.i += zr[i] * e.i + zi[i] * e.r;
      if (Echo) {
        const kiss_fft_cpx x = Xn[i][k];
        Y[c][k].r += w.r * x.r - w.i * x.i;
        Y[c][k].i += w.r * x.i + w.i * x.r;
      }
    }
  }
}

// The factor Z[i] of the four bins from k as the step applies it: formed (zr, zi given), times
// d_i (Level) and stored (Store), or else read back from Z; times 1 / d_i with Level.
template <bool Form, bool Store, bool Level>
static inline void factorFinish(float *const *Z, const float *lv, const float *li, uint32_t K, uint32_t k, uint32_t i,
                                aecV4 *zr, aecV4 *zi) {
  if (Form) {
    if (Level) {
      const aecV4 v = aecV4Load(lv + i * K + k);
      *zr = aecV4Mul(v, *zr);
      *zi = aecV4Mul(v, *zi);
    }
    if (Store) {
      aecV4Store(Z[i] + k, *zr);
      aecV4Store(Z[i] + K + k, *zi);
    }
  } else {
    *zr = aecV4Load(Z[i] + k);
    *zi = aecV4Load(Z[i] + K + k);
  }
  if (Level) {
    const aecV4 v = aecV4Load(li + i * K + k);
    *zr = aecV4Mul(v, *zr);
    *zi = aecV4Mul(v, *zi);
  }
}

// What a step of partition t over count (at most kGroup) filters reads and writes, its pointers
// taken once (stores to W or Y could otherwise alias them): the kept factors Z (G, or null), the
// scaled errors Es, the partitions W and echo sums Y, the next frame's spectra Xn (with echo) and,
// with RinvHistory, the kept factor's level d_i at its forming (lv) and 1 / d_i of this frame at
// its step (li).
template <uint32_t R>
struct stepTables {
  float *Z[R];
  const float *Es[kGroup];
  kiss_fft_cpx *W[kGroup][R], *Y[kGroup];
  kiss_fft_cpx *const *Xn;
  const float *lv, *li;
};

template <uint32_t R, bool Echo, bool Level>
static stepTables<R> stepTablesOf(aec_afilter *const *fs, int count, uint32_t t, kiss_fft_cpx *const *G) {
  const aec_rmatrix *rm = fs[0]->rm;
  stepTables<R> s;
  for (uint32_t i = 0; i < R; i++) s.Z[i] = G != nullptr ? reinterpret_cast<float *>(G[i]) : nullptr;
  for (int c = 0; c < count; c++) {
    s.Es[c] = stepErrorOf(fs[c]);
    s.Y[c] = fs[c]->Y;
    for (uint32_t i = 0; i < R; i++) s.W[c][i] = fs[c]->W[t][i];
  }
  s.Xn = Echo ? rm->X[t - 1] : nullptr;
  s.lv = Level ? rm->diagFresh : nullptr;
  s.li = Level ? rm->diagInv : nullptr;
  return s;
}

// stepFusedAs's bins from k on (after the last block of four), one at a time, for count (at most
// kGroup) filters.
template <uint32_t R, bool Form, bool Store, bool Echo, bool Level>
static void stepFusedTail(aec_afilter *const *fs, int count, uint32_t t, kiss_fft_cpx *const *G, uint32_t k) {
  const aec_rmatrix *rm = fs[0]->rm;
  const uint32_t K = rm->cfg->bins, Q = R * (R + 1) / 2;
  kiss_fft_cpx *const *X = rm->X[t];
  const float *P = rm->RinvSplit + k / AEC_V4 * Q * 2 * AEC_V4;  // the block of bin k
  const stepTables<R> s = stepTablesOf<R, Echo, Level>(fs, count, t, G);
  float *const *Z = s.Z;
  const float *lv = s.lv, *li = s.li;
  for (uint32_t l = k % AEC_V4; k < K; k++, l++) {
    float zr[R], zi[R];
    if (Form) {
      factorBin<R>(P, l, X, k, zr, zi);
      if (Level)
        for (uint32_t i = 0; i < R; i++) {
          zr[i] *= lv[i * K + k];
          zi[i] *= lv[i * K + k];
        }
      if (Store)
        for (uint32_t i = 0; i < R; i++) {
          Z[i][k] = zr[i];
          Z[i][K + k] = zi[i];
        }
    } else {
      for (uint32_t i = 0; i < R; i++) {
        zr[i] = Z[i][k];
        zi[i] = Z[i][K + k];
      }
    }
    if (Level)
      for (uint32_t i = 0; i < R; i++) {
        zr[i] *= li[i * K + k];
        zi[i] *= li[i * K + k];
      }
    applyBin<R, Echo>(s.Es, K, s.W, count, k, zr, zi, s.Y, s.Xn);
  }
}

// stepFusedAs block by block: a block's R factors in registers at once, for count (at most
// kGroup) filters.
template <uint32_t R, bool Form, bool Store, bool Echo, bool Level>
static void stepFusedBlocks(aec_afilter *const *fs, int count, uint32_t t, kiss_fft_cpx *const *G) {
  const aec_rmatrix *rm = fs[0]->rm;
  const uint32_t K = rm->cfg->bins, Q = R * (R + 1) / 2;
  kiss_fft_cpx *const *X = rm->X[t];
  const float *P = rm->RinvSplit;  // the block of the bins from k
  const stepTables<R> s = stepTablesOf<R, Echo, Level>(fs, count, t, G);
  uint32_t k = 0;
  for (; k + AEC_V4 <= K; k += AEC_V4, P += Q * 2 * AEC_V4) {
    aecV4 zr[R], zi[R];
    if (Form) factorBlock<R>(P, X, k, zr, zi);
    for (uint32_t i = 0; i < R; i++) factorFinish<Form, Store, Level>(s.Z, s.lv, s.li, K, k, i, &zr[i], &zi[i]);
    applyBlock<R, Echo>(s.Es, K, s.W, count, k, zr, zi, s.Y, s.Xn);
  }
  stepFusedTail<R, Form, Store, Echo, Level>(fs, count, t, G, k);
}

// stepFusedAs reference by reference, for any count of filters: the blocks of four bins in two
// passes whose loops run along the bins with their pointers in registers. Each reference's factor
// first (factorRow, or read back from G), as the step applies it, into fs[0]'s share scratch A,
// interleaved (one de-interleaving load per block on NEON); then each filter's partitions, one
// reference at a time, their terms of the echo added to Y in the block form's order; bit for bit
// the block form's. It pays where the block form cannot keep a block's factors, spectra and sums
// in the registers: 32-bit ARM has sixteen vector registers and thirteen for pointers, and with
// three or four references the block form reloaded and spilled them in every block (a whole frame
// of four references and four microphones at 16 partitions: 1.86 M ARM instructions in the block
// form, 1.63 M in this one); with two references it costs 2 % more than the block form.
template <uint32_t R, bool Form, bool Store, bool Echo, bool Level>
__attribute__((noinline)) static void stepFusedRows(aec_afilter *const *fs, int count, uint32_t t, kiss_fft_cpx *const *G) {
  const aec_rmatrix *rm = fs[0]->rm;
  const uint32_t K = rm->cfg->bins, Q = R * (R + 1) / 2, K4 = K / AEC_V4 * AEC_V4;
  kiss_fft_cpx *const *X = rm->X[t];
  const float *lv = Level ? rm->diagFresh : nullptr, *li = Level ? rm->diagInv : nullptr;
  float *Z[R], *A[R];
  for (uint32_t i = 0; i < R; i++) {
    Z[i] = G != nullptr ? reinterpret_cast<float *>(G[i]) : nullptr;
    A[i] = reinterpret_cast<float *>(fs[0]->G[i]);
  }
#pragma GCC unroll 4  // i a constant of each copy: factorRow's order and signs too
  for (uint32_t i = 0; i < R; i++) {
    const float *P = rm->RinvSplit;
    for (uint32_t k = 0; k < K4; k += AEC_V4, P += Q * 2 * AEC_V4) {
      aecV4 zr, zi;
      if (Form) factorRow<R>(P, X, k, i, &zr, &zi);
      factorFinish<Form, Store, Level>(Z, lv, li, K, k, i, &zr, &zi);
      aecV4StoreCpx(A[i] + 2 * k, zr, zi);
    }
  }
  kiss_fft_cpx *const *Xn = Echo ? rm->X[t - 1] : nullptr;
  for (int c = 0; c < count; c++) {
    const float *Es = stepErrorOf(fs[c]);
    float *Y = &fs[c]->Y[0].r;
    for (uint32_t i = 0; i < R; i++) {
      float *W = &fs[c]->W[t][i][0].r;
      const float *a = A[i], *xn = Echo ? &Xn[i][0].r : nullptr;
#pragma GCC unroll 2
      for (uint32_t k = 0; k < K4; k += AEC_V4) {
        aecV4 ur, ui, vr, vi, wr, wi;
        stepErrorLoad(Es, K, k, &ur, &ui);
        aecV4LoadCpx(a + 2 * k, &vr, &vi);
        aecV4LoadCpx(W + 2 * k, &wr, &wi);
        wr = aecV4Add(wr, aecV4SubMul(aecV4Mul(vr, ur), vi, ui));
        wi = aecV4Add(wi, aecV4AddMul(aecV4Mul(vr, ui), vi, ur));
        aecV4StoreCpx(W + 2 * k, wr, wi);
        if (Echo) {
          aecV4 xr, xi, yr, yi;
          aecV4LoadCpx(xn + 2 * k, &xr, &xi);
          aecV4LoadCpx(Y + 2 * k, &yr, &yi);
          yr = aecV4Add(yr, aecV4SubMul(aecV4Mul(wr, xr), wi, xi));
          yi = aecV4Add(yi, aecV4AddMul(aecV4Mul(wr, xi), wi, xr));
          aecV4StoreCpx(Y + 2 * k, yr, yi);
        }
      }
    }
  }
  for (int c = 0; c < count; c += kGroup)
    stepFusedTail<R, Form, Store, Echo, Level>(fs + c, count - c < kGroup ? count - c : kGroup, t, G, K4);
}

// Whether the step of R references goes reference by reference (stepFusedRows) rather than block
// by block: with three or four references where x86-64's sixteen vector registers are not there.
template <uint32_t R>
static constexpr bool stepByRows() {
#if defined(__SSE2__)
  return false;
#else
  return R >= 3;
#endif
}

// Two to four references, partition t, for count filters (at most kGroup in the block form):
// referenceFactor's Z[i] of four bins formed and applied to every filter as stepFactor applies
// it, W[t][i] += mu * Z[i] * E; bit for bit the same. With G (R factors of K complex: a kept
// factor's slot, or the share scratch of a step over more than kGroup filters) it is formed and
// stored (Form, Store), or read back from G (no Form); Echo (t > 0) adds each updated partition's
// share of the next frame's echo spectrum, W[t] times this frame's X[t - 1], to Y; Level
// (RinvHistory) multiplies a factor it stores by the diagonal d_i of its inverse's matrix and
// every factor it steps with by 1 / d_i of this frame's (aec_rmatrix.h). The five choices are
// constants of each loop.
template <uint32_t R, bool Form, bool Store, bool Echo, bool Level>
static void stepFusedAs(aec_afilter *const *fs, int count, uint32_t t, kiss_fft_cpx *const *G) {
  if constexpr (stepByRows<R>()) stepFusedRows<R, Form, Store, Echo, Level>(fs, count, t, G);
  else stepFusedBlocks<R, Form, Store, Echo, Level>(fs, count, t, G);
}

template <uint32_t R, bool Echo>
static void stepFusedEcho(aec_afilter *const *fs, int count, uint32_t t, kiss_fft_cpx *const *G, bool form) {
  if (fs[0]->rm->history) {  // G is the kept slot
    if (form) stepFusedAs<R, true, true, Echo, true>(fs, count, t, G);
    else stepFusedAs<R, false, false, Echo, true>(fs, count, t, G);
  } else if (form && G != nullptr) {
    stepFusedAs<R, true, true, Echo, false>(fs, count, t, G);
  } else if (form) {
    stepFusedAs<R, true, false, Echo, false>(fs, count, t, G);
  } else {
    stepFusedAs<R, false, false, Echo, false>(fs, count, t, G);
  }
}

// The error each partition's step of two to four references multiplies by: Es = mu (s E), split
// (K real parts, then K imaginary parts), with s the kept factor's scale on the frames between
// fresh inverses (RinvInterval), else 1 (no product). Formed once per frame rather than once per
// partition; the products are stepFactor's E scaling and its mu taken out of the sum (float
// rounding: stepFactor's is mu (Z E)).
static void stepError(aec_afilter *f) {
  const aec_rmatrix *rm = f->rm;
  const uint32_t K = f->cfg->bins;
  const float mu = f->cfg->miu;
  const aecV4 vmu = aecV4Set(mu);
  const float *sc = rm->Z != nullptr && !rm->history && !rm->invFresh ? rm->scale : nullptr;
  const kiss_fft_cpx *E = f->Ep;
  float *Es = stepErrorOf(f);
  uint32_t k = 0;
  for (; k + AEC_V4 <= K; k += AEC_V4) {
    aecV4 er, ei;
    scaledError4(E, sc, k, &er, &ei);
    if (kErrorSplit) {
      aecV4Store(Es + k, aecV4Mul(vmu, er));
      aecV4Store(Es + K + k, aecV4Mul(vmu, ei));
    } else {
      aecV4StoreCpx(Es + 2 * k, aecV4Mul(vmu, er), aecV4Mul(vmu, ei));
    }
  }
  for (; k < K; k++) {
    const kiss_fft_cpx e = scaledError(E, sc, k);
    Es[kErrorSplit ? k : 2 * k] = mu * e.r;
    Es[kErrorSplit ? K + k : 2 * k + 1] = mu * e.i;
  }
}

// stepFused over count filters in groups of kGroup: the first group forms the factor (into G when
// there are more groups or the factor is kept), the others read it back.
template <uint32_t R>
static void stepGroups(aec_afilter *const *fs, int count, uint32_t t, kiss_fft_cpx *const *Zt, bool form, bool echo) {
  if constexpr (stepByRows<R>()) {  // every filter at once
    if (echo) stepFusedEcho<R, true>(fs, count, t, Zt, form);
    else stepFusedEcho<R, false>(fs, count, t, Zt, form);
    return;
  }
  kiss_fft_cpx *const *G = Zt != nullptr ? Zt : count > kGroup ? fs[0]->G : nullptr;
  for (int c = 0; c < count; c += kGroup) {
    const int n = count - c < kGroup ? count - c : kGroup;
    if constexpr (R >= 3) {  // AdaptAll sums the next echo spectrum for three or four references
      if (echo) {
        stepFusedEcho<R, true>(fs + c, n, t, G, form && c == 0);
        continue;
      }
    }
    stepFusedEcho<R, false>(fs + c, n, t, G, form && c == 0);
  }
}

// The multi-reference step of partition t for count filters of one correlation matrix. With the
// factor kept (RinvInterval, aec_rmatrix.h) it is formed into its slot on a fresh inverse, and
// for the newest partition alone on the other frames: there Z[t] of the last frame, formed from
// X[t - 1] of that frame (now X[t]) and the same inverse, is the factor itself, and the error is
// multiplied by the bin's scale. Each kept factor is referenceFactor's, so a fresh frame steps
// bit for bit as without the key. With echo (three or four references, t > 0) the step adds
// stepFusedAs's share of the next frame's echo spectrum.
// With RinvHistory the partitions p < F (RinvHistoryFrom, 1 when absent) form their factor on
// every frame, and partition F - 1 keeps it: the step of an older partition p >= F is then, with
// t' = t - p + F - 1 the frame its block was at partition F - 1,
//   dW[m][r][p] = mu (d_r(t') / d_r(t)) [Pinv(t') conj(X(t - p))]_r E_m(t)
// instead of mu sum_r' [Pinv(t)]_{r r'} conj(X_r'(t - p)) E_m(t): the decorrelated
// (pre-whitened) references of the multichannel frequency-domain adaptive filter (Benesty,
// Gaensler, Morgan, Sondhi and Gay, "Advances in Network and Acoustic Echo Cancellation",
// Springer 2001, the multichannel frequency-domain adaptive filter; Buchner, Benesty and
// Kellermann, "Generalized multichannel frequency-domain adaptive filtering", IEEE Trans. Speech
// and Audio Processing 13(5), 2005, whose approximations drop the inverse's cross terms across
// blocks), each block whitened by an inverse F - 1 frames younger than it. d_r is the diagonal of
// the regularised matrix (aec_rmatrix.h): the inverse's shape (the references' correlation) moves
// with the estimate's time constant, but its level follows the references' power, and a block kept
// at the level of a quiet frame would step far too much when a speech onset raises the error (for
// one reference the level ratio makes it the standard step exactly). It differs from the standard
// step only as fast as the shape moves over the older partitions' span (RxxLambda against
// taps - F frames), and saves the R^2 complex products per bin of taps - F partitions; the
// partitions that hold most of an echo path's energy, the first ones, keep the standard step.
static void stepSeveral(aec_afilter *const *fs, int count, uint32_t t, bool echo) {
  const aec_rmatrix *rm = fs[0]->rm;
  kiss_fft_cpx *const *Zt = rm->Z != nullptr ? rm->Z[t] : nullptr;
  const bool form = Zt == nullptr || t < rm->historyFrom || (rm->invFresh && !rm->history);
  switch (fs[0]->cfg->refChan) {
    case 2: stepGroups<2>(fs, count, t, Zt, form, echo); return;
    case 3: stepGroups<3>(fs, count, t, Zt, form, echo); return;
    case 4: stepGroups<4>(fs, count, t, Zt, form, echo); return;
    default: break;
  }
  kiss_fft_cpx *const *G = Zt != nullptr ? Zt : fs[0]->G;  // else the share scratch every filter's G points into
  if (form) referenceFactor(rm, t, G);
  const float *sc = Zt != nullptr && !rm->invFresh ? rm->scale : nullptr;
  for (int c = 0; c < count; c++) stepFactor(fs[c], t, G, sc);
}

// Gradient constraint of one partition: back to the time domain, keep the first S samples of the
// response (with the missing 1/N), zero the rest, and transform again, so it does not wrap around.
static void constrainPartition(aec_afilter *f, kiss_fft_cpx *W) {
  const uint32_t S = f->cfg->frameShift;
  const float c = invN(f->cfg);
  float *w = f->wTime;
  dspFftInverse(f->fft->inv, reinterpret_cast<const float *>(W), w);
  const aecV4 vc = aecV4Set(c), zero = aecV4Set(0.0f);
  uint32_t n = 0;
  for (; n + AEC_V4 <= S; n += AEC_V4) {
    aecV4Store(w + n, aecV4Mul(aecV4Load(w + n), vc));
    aecV4Store(w + S + n, zero);
  }
  for (; n < S; n++) {
    w[n] *= c;
    w[S + n] = 0.0f;
  }
  dspFftForward(f->fft->fwd, w, reinterpret_cast<float *>(W));
}

// Gradient constraint of two partitions a, b of one tap through one complex transform each way,
// the two real responses as the real and imaginary parts of one complex sequence (Brigham, "The
// Fast Fourier Transform", 1974, ch. 10; Press et al., "Numerical Recipes", "FFT of two real
// functions simultaneously"). The packed spectrum holds both Hermitian extensions:
//   Z[k] = Wa[k] + j Wb[k],  Z[N-k] = conj Wa[k] + j conj Wb[k],  k = 1 .. N/2-1,
//   Z[0] = Re Wa[0] + j Re Wb[0],  Z[N/2] = Re Wa[N/2] + j Re Wb[N/2]
// (the imaginary parts of bins 0 and N/2 are not read, as the real inverse reads none), so
// z = IDFT_N(Z) = N (wa + j wb) unscaled. The first S samples are kept, the rest zeroed, and
// Z' = DFT_N(z) splits back, with the missing 1/N folded into the split's 1/2:
//   Wa[k] = (Z'[k] + conj Z'[N-k]) / 2N,  Wb[k] = (Z'[k] - conj Z'[N-k]) / 2jN,  k = 0 .. N/2,
// whose imaginary parts at bins 0 and N/2 are exact zeros, as the real forward gives. Products by
// a power of two are exact, so the fold rounds as a separate 1/N would.
// Two bins k, k + 1 per vector, interleaved as stored. Pack: with jB = (-Bi, Br) from the swapped
// B, Z[k] = A + jB and Z[N-k] = conj(A - jB), stored at N-k-1 with the two bins reversed. Split:
// with P = Z'[k] and Q = conj Z'[N-k] (the mirrors reversed and conjugated), Wa = c (P + Q) and
// Wb = -j c (P - Q), the product by -j as a swap and the signs (c, -c). Signs come as products by
// +-1, exact, so each bin rounds as the scalar form.
static inline void packBins(const float *a, const float *b, float *Z, uint32_t k, uint32_t N, aecV4 negRe,
                            aecV4 negIm) {
  const aecV4 A = aecV4Load(a + 2 * k), jB = aecV4Mul(aecV4CpxSwap(aecV4Load(b + 2 * k)), negRe);
  aecV4Store(Z + 2 * k, aecV4Add(A, jB));
  aecV4Store(Z + 2 * (N - k - 1), aecV4CpxRev(aecV4Mul(aecV4Sub(A, jB), negIm)));
}

static inline void splitBins(const float *Z, float *a, float *b, uint32_t k, uint32_t N, aecV4 vc, aecV4 negIm,
                             aecV4 vcNeg) {
  const aecV4 P = aecV4Load(Z + 2 * k), Q = aecV4Mul(aecV4CpxRev(aecV4Load(Z + 2 * (N - k - 1))), negIm);
  aecV4Store(a + 2 * k, aecV4Mul(vc, aecV4Add(P, Q)));
  aecV4Store(b + 2 * k, aecV4Mul(vcNeg, aecV4CpxSwap(aecV4Sub(P, Q))));
}

static void constrainPair(aec_afilter *f, kiss_fft_cpx *Wa, kiss_fft_cpx *Wb) {
  const uint32_t S = f->cfg->frameShift, N = 2 * S;
  float *Z = f->wTime - 2 * N, *z = f->wTime;
  float *a = &Wa[0].r, *b = &Wb[0].r;
  static const float kNegRe[4] = {-1.0f, 1.0f, -1.0f, 1.0f}, kNegIm[4] = {1.0f, -1.0f, 1.0f, -1.0f};
  const aecV4 negRe = aecV4Load(kNegRe), negIm = aecV4Load(kNegIm);
  Z[0] = a[0];
  Z[1] = b[0];
  Z[N] = a[N];
  Z[N + 1] = b[N];
  uint32_t k = 1;
  for (; k + 4 <= S; k += 4) {  // two vectors a step: the loop's own work halves
    packBins(a, b, Z, k, N, negRe, negIm);
    packBins(a, b, Z, k + 2, N, negRe, negIm);
  }
  for (; k + 2 <= S; k += 2) packBins(a, b, Z, k, N, negRe, negIm);
  for (; k < S; k++) {
    Z[2 * k] = a[2 * k] - b[2 * k + 1];
    Z[2 * k + 1] = a[2 * k + 1] + b[2 * k];
    Z[2 * (N - k)] = a[2 * k] + b[2 * k + 1];
    Z[2 * (N - k) + 1] = b[2 * k] - a[2 * k + 1];
  }
  dspCfftInverse(f->fft->cinv, Z, z);
  memset(z + 2 * S, 0, 2 * S * sizeof(float));  // z[S .. N-1] = 0
  dspCfftForward(f->fft->cfwd, z, Z);
  const float c = 0.5f * invN(f->cfg);
  a[0] = c * (Z[0] + Z[0]);
  a[1] = 0.0f;
  b[0] = c * (Z[1] + Z[1]);
  b[1] = 0.0f;
  a[N] = c * (Z[N] + Z[N]);
  a[N + 1] = 0.0f;
  b[N] = c * (Z[N + 1] + Z[N + 1]);
  b[N + 1] = 0.0f;
  const aecV4 vc = aecV4Set(c), vcNeg = aecV4Mul(vc, negIm);
  for (k = 1; k + 4 <= S; k += 4) {
    splitBins(Z, a, b, k, N, vc, negIm, vcNeg);
    splitBins(Z, a, b, k + 2, N, vc, negIm, vcNeg);
  }
  for (; k + 2 <= S; k += 2) splitBins(Z, a, b, k, N, vc, negIm, vcNeg);
  for (; k < S; k++) {
    const float pr = Z[2 * k], pi = Z[2 * k + 1], qr = Z[2 * (N - k)], qi = Z[2 * (N - k) + 1];
    a[2 * k] = c * (pr + qr);
    a[2 * k + 1] = c * (pi - qi);
    b[2 * k] = c * (pi + qi);
    b[2 * k + 1] = c * (qr - pr);
  }
}

// Constraint of every reference's partition of tap t: the references in pairs (r, r + 1) when the
// complex transforms are set up, an odd last one (or every one, without them) on its own.
static void constrainTap(aec_afilter *f, uint32_t t) {
  const uint32_t R = f->cfg->refChan;
  uint32_t r = 0;
  if (f->fft->cinv != nullptr)
    for (; r + 1 < R; r += 2) constrainPair(f, f->W[t][r], f->W[t][r + 1]);
  for (; r < R; r++) constrainPartition(f, f->W[t][r]);
}

// Partitions the gradient constraint takes on this adapting frame. The full constraint takes all
// T of them, 2*T*R transforms per filter and frame. The alternating constraint (Derkx, Egelmeers
// and Sommen, "New constraining method for partitioned block frequency-domain adaptive filters",
// IEEE Trans. Signal Processing 50(9), 2002) takes C = constrainParts of them in round robin: on
// the n-th adapting frame partitions t = (n*C + i) mod T, i = 0..C-1, so each is constrained every
// ceil(T/C) frames, and 2*C*R transforms remain. In between, a partition's updates keep the
// circular (wrapped) half of the unconstrained gradient, which its next turn removes: fewer
// transforms for a slower convergence as T/C grows. conNext = n*C mod T; C = 0 or C >= T is the
// full constraint.
static bool constrainsNow(const aec_afilter *f, uint32_t t) {
  const uint32_t C = f->cfg->constrainParts, T = f->cfg->taps;
  if (C == 0 || C >= T) return true;
  return (t + T - f->conNext) % T < C;
}

static void constrainAdvance(aec_afilter *f) {
  const uint32_t C = f->cfg->constrainParts, T = f->cfg->taps;
  if (C != 0 && C < T) f->conNext = static_cast<uint16_t>((f->conNext + C) % T);
}

void AEC_AFILTER_Proc(aec_afilter *f, const float *x) {
  const aec_cfg *cfg = f->cfg;
  const uint32_t S = cfg->frameShift, K = cfg->bins;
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
    if (!f->echoReady) echoSpectrum(f);
    // Overlap-save: the last S samples of the circular convolution are the linear echo estimate.
    dspFftInverse(f->fft->inv, reinterpret_cast<const float *>(f->Y), f->echo);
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
  f->echoReady = 0;
  // an adapting frame consumes the sums AdaptAll left in Y; a frame that does not adapt shifts
  // neither the reference history nor the filter, so they still hold for the next one that does
  if (f->adapt) f->echoNext = 0;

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
  const uint32_t R = f->cfg->refChan, T = f->cfg->taps;
  if (R >= 2 && R <= 4) {
    splitInverse(f->rm);
    stepError(f);
  }
  for (uint32_t t = 0; t < T; t++) {
    if (R < 2) stepOne(f, t);
    else stepSeveral(&f, 1, t, false);
  }
  f->echoNext = 0;
}

static void echoNextAny(aec_afilter *const *fs, int count, uint32_t t, uint32_t xt) {
  switch (fs[0]->cfg->refChan) {
    case 3: echoNextPass<3>(fs, count, t, xt); return;
    case 4: echoNextPass<4>(fs, count, t, xt); return;
    default: return;
  }
}

void AEC_AFILTER_AdaptAll(aec_afilter *const *fs, int count) {
  if (count < 1) return;
  const uint32_t R = fs[0]->cfg->refChan, T = fs[0]->cfg->taps;
  if (R < 2) {
    for (int c = 0; c < count; c++) {
      for (uint32_t t = 0; t < T; t++) {
        stepOne(fs[c], t);
        if (constrainsNow(fs[c], t)) constrainPartition(fs[c], fs[c]->W[t][0]);
      }
      constrainAdvance(fs[c]);
    }
    return;
  }
  // Three or four references: the next frame's echo spectrum is summed here, while each partition
  // is at hand (with two, echoPass's two partitions per pass cost less than the sum here). After its Shift, that frame's X[t] is this frame's X[t - 1] for t > 0, and W does
  // not change before its EchoAll, so partition t > 0 adds W[t] X[t - 1] to Y as it is updated
  // (or after its constraint, on a partition's turn), and EchoAll adds partition 0 with the new
  // spectrum: echoSum's terms, the partitions summed from 1 and partition 0 last.
  const bool next = R >= 3 && R <= 4;
  if (R <= 4) {
    splitInverse(fs[0]->rm);
    for (int c = 0; c < count; c++) stepError(fs[c]);
  }
  if (next)
    for (int c = 0; c < count; c++) memset(fs[c]->Y, 0, fs[0]->cfg->bins * sizeof(kiss_fft_cpx));
  for (uint32_t t = 0; t < T; t++) {
    bool con = false;
    for (int c = 0; c < count; c++) con = con || constrainsNow(fs[c], t);
    stepSeveral(fs, count, t, next && t > 0 && !con);
    for (int c = 0; c < count; c++)
      if (constrainsNow(fs[c], t)) constrainTap(fs[c], t);
    if (next && t > 0 && con) echoNextAny(fs, count, t, t - 1);
  }
  for (int c = 0; c < count; c++) {
    constrainAdvance(fs[c]);
    fs[c]->echoNext = next;
  }
}

void AEC_AFILTER_Constrain(aec_afilter *f) {
  const uint32_t T = f->cfg->taps;
  for (uint32_t t = 0; t < T; t++)
    if (constrainsNow(f, t)) constrainTap(f, t);
  constrainAdvance(f);
  f->echoNext = 0;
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
  f->conNext = 0;
  f->echoReady = 0;
  f->echoNext = 0;
  memset(f->d, 0, S * sizeof(float));
  for (uint32_t t = 0; t < T; t++)
    for (uint32_t r = 0; r < R; r++) memset(f->W[t][r], 0, K * sizeof(kiss_fft_cpx));
}
