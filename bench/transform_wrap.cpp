// Wrappers of the transforms (real, and the complex ones of the echo canceller's paired
// constraint) for the speed benchmark: __wrap_f replaces every call of f in the objects linked
// with -Wl,--wrap=f, and __real_f is the original.
#include "transform_wrap.h"

#include <time.h>

#include <string>

#include "dsp/dsp_fft.h"

transform_tally g_transforms;
bool g_transformTiming = false;

int64_t transform_clock_ns(void) {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);  // served by the vDSO: tens of ns, against µs per transform
  return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

namespace {
// One wrapped call: counted always, timed only while g_transformTiming is set.
template <class Call>
void transform_tallied(int64_t *count, Call real) {
  (*count)++;
  if (!g_transformTiming) return real();
  const int64_t t0 = transform_clock_ns();
  real();
  g_transforms.ns += transform_clock_ns() - t0;
}
}  // namespace

extern "C" {
void __real_dspFftForward(DspFft *st, const float *x, float *X);
void __real_dspFftInverse(DspFft *st, const float *X, float *x);
void __real_dspCfftForward(DspCfft *st, const float *z, float *Z);
void __real_dspCfftInverse(DspCfft *st, const float *Z, float *z);

void __wrap_dspFftForward(DspFft *st, const float *x, float *X) {
  transform_tallied(&g_transforms.forward, [&] { __real_dspFftForward(st, x, X); });
}

void __wrap_dspFftInverse(DspFft *st, const float *X, float *x) {
  transform_tallied(&g_transforms.inverse, [&] { __real_dspFftInverse(st, X, x); });
}

void __wrap_dspCfftForward(DspCfft *st, const float *z, float *Z) {
  g_transforms.complex++;
  transform_tallied(&g_transforms.forward, [&] { __real_dspCfftForward(st, z, Z); });
}

void __wrap_dspCfftInverse(DspCfft *st, const float *Z, float *z) {
  g_transforms.complex++;
  transform_tallied(&g_transforms.inverse, [&] { __real_dspCfftInverse(st, Z, z); });
}
}

const char *transform_wrapped(void) {
  static const std::string names =
      std::string("dspFftForward, dspFftInverse, dspCfftForward, dspCfftInverse, a complex one counted as one; backend ") +
      dspFftBackend();
  return names.c_str();
}
