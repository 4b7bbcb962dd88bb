// dsp/dsp_subnormal.h: keeps the recursive smoothers off subnormal floats. A smoother
// y <- a y + (1 - a) x that decays through digital silence reaches the subnormals below FLT_MIN
// (1.18e-38) and stays there: with a above 0.5 the smallest one rounds back to itself instead of
// reaching 0, and every operation on a subnormal takes a slow path (tens of cycles on x86, more
// on ARM VFP). Clearing them in the value itself leaves the caller's floating-point environment
// (flush-to-zero modes) alone: processing runs on the application's thread. Pure, any thread.
#pragma once
#include <float.h>

extern "C" {
/* v, or 0 when |v| < FLT_MIN; a select the compiler keeps branch-free (NaN passes unchanged). */
inline float dspFlushSubnormal(float v) { return (v < FLT_MIN && v > -FLT_MIN) ? 0.0f : v; }
}
