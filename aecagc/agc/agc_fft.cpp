// agc/agc_fft.cpp: the gain controller's transform on the shared real-transform layer, which
// already gives exact zeros in the imaginary parts of bins 0 and N/2, ignores them in the inverse
// and leaves the inverse's input alone; this layer adds the inverse's 1/N.
#include "agc/agc_fft.h"

#include <cstdlib>

#include "dsp/dsp_fft.h"
#include "platform/platform_alloc.h"

struct AgcFft {
  uint32_t N;
  float invN;   /* 1/N, the scale the inverse adds */
  DspFft *fwd;  /* unscaled forward */
  DspFft *inv;  /* unscaled inverse */
};

AgcFft *agcFftNew(uint32_t N) {
  AgcFft *st = static_cast<AgcFft *>(platform_calloc(1, sizeof(AgcFft)));
  if (st == nullptr) return nullptr;
  st->N = N;
  st->invN = 1.0f / static_cast<float>(N);
  st->fwd = dspFftNew(N, 0);
  st->inv = dspFftNew(N, 1);
  if (st->fwd == nullptr || st->inv == nullptr) {
    agcFftDelete(st);
    return nullptr;
  }
  return st;
}

void agcFftForward(AgcFft *st, const float *x, float *X) { dspFftForward(st->fwd, x, X); }

void agcFftInverse(AgcFft *st, const float *X, float *x) {
  dspFftInverse(st->inv, X, x);
  for (uint32_t n = 0; n < st->N; n++) x[n] = x[n] * st->invN;
}

uint32_t agcFftPoints(const AgcFft *st) { return st->N; }

void agcFftDelete(AgcFft *st) {
  if (st == nullptr) return;
  dspFftDelete(st->fwd);
  dspFftDelete(st->inv);
  platform_free(st);
}
