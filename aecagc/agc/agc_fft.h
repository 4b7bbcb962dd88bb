// agc/agc_fft.h: the gain controller's real transform of N points (N a power of two, 2 to 2^20). forward: N floats -> N/2 + 1 unscaled bins X[k] = sum x[n] e^(-j2pi kn/N), stored as
// interleaved (re, im) floats, with im of bins 0 and N/2 exactly 0. inverse: reads bins 0 .. N/2
// only (im of bins 0 and N/2 ignored) and writes x[n] = (1/N) sum X[k] e^(+j2pi kn/N) over the
// Hermitian-extended spectrum, so inverse(forward(x)) = x. agcFftNew allocates the whole state;
// the transforms allocate nothing. A state holds working memory: one transform at a time per
// state, from one thread. agcFftNew returns null on bad N or exhausted memory.
#pragma once
#include <stdint.h>

extern "C" {
typedef struct AgcFft AgcFft;

AgcFft *agcFftNew(uint32_t N);                               /* null on another N, or no memory */
void agcFftForward(AgcFft *st, const float *x, float *X);    /* x[N] -> X[2 (N/2 + 1)] */
void agcFftInverse(AgcFft *st, const float *X, float *x);    /* X[2 (N/2 + 1)] -> x[N] */
uint32_t agcFftPoints(const AgcFft *st);                     /* N */
void agcFftDelete(AgcFft *st);                               /* accepts null */
}
