// The windowed two-frame analysis block (dsp_window.cpp itself is written by its table generator).
#include "dsp/dsp_window.h"

// Restrict-qualified, so that each pass vectorises without run-time overlap checks.
void aecWindowBlock(float *__restrict block, const float *__restrict w, float *__restrict prev,
                    const float *__restrict cur, int S) {
  for (int n = 0; n < S; ++n) block[n] = w[n] * prev[n];
  for (int n = 0; n < S; ++n) block[S + n] = w[S + n] * cur[n];
  for (int n = 0; n < S; ++n) prev[n] = cur[n];
}
