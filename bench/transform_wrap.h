// bench/transform_wrap.h: counts and times the transforms our processors make (real, and
// complex with several references), for aec_bench and peers_speed. A benchmark links with
// AECAGC_BENCH_WRAP_FLAGS (bench/CMakeLists.txt), -Wl,--wrap= on each transform
// function, so every call from the processors' objects reaches a wrapper here, which counts it
// (and, while timing is on, reads the monotonic clock around it) and calls the real function.
// One thread.
#pragma once
#include <stdint.h>

struct transform_tally {
  int64_t forward = 0, inverse = 0;  // calls, real and complex
  int64_t complex = 0;               // the complex ones among them
  int64_t ns = 0;                    // time inside them while timing was on, ns
};

extern transform_tally g_transforms;
extern bool g_transformTiming;   // read the clock around each call
const char *transform_wrapped(void);  // the wrapped functions' names, for the report
int64_t transform_clock_ns(void);     // the clock the wrappers read: CLOCK_MONOTONIC, ns
