// agc/agc_fft.cpp: the real transform on KISS FFT. KISS computes both directions unscaled and
// its inverse reads only bins 0 .. N/2, so the layer adds the 1/N of the inverse and forces the
// forward's imaginary parts of bins 0 and N/2 to exact zeros.
#include "agc/agc_fft.h"

#include <kissfft/kiss_fftr.h>

#include <cstdlib>

struct AgcFft {
  uint32_t N;
  float invN;          /* 1/N, the scale the inverse adds */
  kiss_fftr_cfg fwd;   /* unscaled forward */
  kiss_fftr_cfg inv;   /* unscaled inverse */
  kiss_fft_cpx *bins;  /* N/2 + 1 bins: the inverse's private copy of its input */
};

static_assert(sizeof(kiss_fft_cpx) == 2 * sizeof(float), "bins are interleaved float pairs");

AgcFft *agcFftNew(uint32_t N) {
  if (N < 2 || (N & 1u) != 0 || N > (1u << 30)) return nullptr;
  AgcFft *st = static_cast<AgcFft *>(calloc(1, sizeof(AgcFft)));
  if (st == nullptr) return nullptr;
  st->N = N;
  st->invN = 1.0f / static_cast<float>(N);
  st->fwd = kiss_fftr_alloc(static_cast<int>(N), 0, nullptr, nullptr);
  st->inv = kiss_fftr_alloc(static_cast<int>(N), 1, nullptr, nullptr);
  st->bins = static_cast<kiss_fft_cpx *>(malloc((N / 2 + 1) * sizeof(kiss_fft_cpx)));
  if (st->fwd == nullptr || st->inv == nullptr || st->bins == nullptr) {
    agcFftDelete(st);
    return nullptr;
  }
  return st;
}

void agcFftForward(AgcFft *st, const float *x, float *X) {
  kiss_fftr(st->fwd, x, reinterpret_cast<kiss_fft_cpx *>(X));
  X[1] = 0.0f;       /* DC and Nyquist bins of a real signal are real */
  X[st->N + 1] = 0.0f;
}

void agcFftInverse(AgcFft *st, const float *X, float *x) {
  // The copy keeps the caller's spectrum intact and drops the imaginary parts of bins 0 and
  // N/2, which a real signal cannot have.
  const uint32_t K = st->N / 2 + 1;
  const kiss_fft_cpx *in = reinterpret_cast<const kiss_fft_cpx *>(X);
  for (uint32_t k = 0; k < K; k++) st->bins[k] = in[k];
  st->bins[0].i = 0.0f;
  st->bins[K - 1].i = 0.0f;
  kiss_fftri(st->inv, st->bins, x);
  for (uint32_t n = 0; n < st->N; n++) x[n] = x[n] * st->invN;
}

uint32_t agcFftPoints(const AgcFft *st) { return st->N; }

void agcFftDelete(AgcFft *st) {
  if (st == nullptr) return;
  kiss_fftr_free(st->fwd);
  kiss_fftr_free(st->inv);
  free(st->bins);
  free(st);
}
