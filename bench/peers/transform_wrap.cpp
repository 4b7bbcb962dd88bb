// Wrappers of the real transforms for the speed benchmark: __wrap_f replaces every call of f in
// the objects linked with -Wl,--wrap=f, and __real_f is the original.
#include "transform_wrap.h"

#include <kissfft/kiss_fftr.h>
#include <time.h>

transform_tally g_transforms;
bool g_transformTiming = false;

int64_t transform_clock_ns(void) {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);  // served by the vDSO: tens of ns, against µs per transform
  return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

extern "C" {
void __real_kiss_fftr(kiss_fftr_cfg cfg, const kiss_fft_scalar *timedata, kiss_fft_cpx *freqdata);
void __real_kiss_fftri(kiss_fftr_cfg cfg, const kiss_fft_cpx *freqdata, kiss_fft_scalar *timedata);

void __wrap_kiss_fftr(kiss_fftr_cfg cfg, const kiss_fft_scalar *timedata, kiss_fft_cpx *freqdata) {
  g_transforms.forward++;
  if (!g_transformTiming) return __real_kiss_fftr(cfg, timedata, freqdata);
  const int64_t t0 = transform_clock_ns();
  __real_kiss_fftr(cfg, timedata, freqdata);
  g_transforms.ns += transform_clock_ns() - t0;
}

void __wrap_kiss_fftri(kiss_fftr_cfg cfg, const kiss_fft_cpx *freqdata, kiss_fft_scalar *timedata) {
  g_transforms.inverse++;
  if (!g_transformTiming) return __real_kiss_fftri(cfg, freqdata, timedata);
  const int64_t t0 = transform_clock_ns();
  __real_kiss_fftri(cfg, freqdata, timedata);
  g_transforms.ns += transform_clock_ns() - t0;
}
}

const char *transform_wrapped(void) { return "kiss_fftr, kiss_fftri"; }
