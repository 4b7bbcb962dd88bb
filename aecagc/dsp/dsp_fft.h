// dsp/dsp_fft.h: the real transforms of N points both processors use (N a power of two, 2 to
// 2^20), one direction per state. Forward: N floats -> N/2 + 1 unscaled bins
// X[k] = sum x[n] e^(-j2pi kn/N), interleaved (re, im), with im of bins 0 and N/2 exactly 0.
// Inverse: reads bins 0 .. N/2 only, ignores im of bins 0 and N/2, leaves the spectrum as it was
// and writes the unscaled x[n] = sum X[k] e^(+j2pi kn/N) over the Hermitian-extended spectrum, so
// inverse(forward(x)) = N x: the caller applies the 1/N. Buffers are the caller's, 8-byte
// aligned (the NEON kernels need it) and not overlapping. dspFftNew allocates the whole state; the
// transforms allocate nothing. A state holds working memory: one transform at a time per state,
// from one thread. dspFftNew returns null on a bad size or exhausted memory.
// The backend is chosen at build time (CMake AECAGC_FFT: kiss, ne10, avtx); dspFftBackend names it.
// The complex transforms of N points (same sizes, one direction per state, same rules for buffers,
// memory, threads and failure): forward Z[k] = sum z[n] e^(-j2pi kn/N), inverse
// z[n] = sum Z[k] e^(+j2pi kn/N), both unscaled (inverse(forward(z)) = N z), N complex values
// interleaved (re, im) in and out, the input left as it was.
// The transforms are plain C functions of a static library, so a benchmark can count and time
// them with -Wl,--wrap=dspFftForward and the like.
#pragma once
#include <stdint.h>

extern "C" {
typedef struct DspFft DspFft;

DspFft *dspFftNew(uint32_t N, int inverse);                /* inverse 0: forward state, else inverse */
void dspFftForward(DspFft *st, const float *x, float *X);  /* x[N] -> X[2 (N/2 + 1)] */
void dspFftInverse(DspFft *st, const float *X, float *x);  /* X[2 (N/2 + 1)] -> x[N] */
uint32_t dspFftPoints(const DspFft *st);                   /* N */
void dspFftDelete(DspFft *st);                             /* accepts null */
const char *dspFftBackend(void);                           /* "kiss", "ne10" or "avtx" */

typedef struct DspCfft DspCfft;

DspCfft *dspCfftNew(uint32_t N, int inverse);                /* inverse 0: forward state, else inverse */
void dspCfftForward(DspCfft *st, const float *z, float *Z);  /* z[2N] -> Z[2N] */
void dspCfftInverse(DspCfft *st, const float *Z, float *z);  /* Z[2N] -> z[2N] */
uint32_t dspCfftPoints(const DspCfft *st);                   /* N */
void dspCfftDelete(DspCfft *st);                             /* accepts null */
}
