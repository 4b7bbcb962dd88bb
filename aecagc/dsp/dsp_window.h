// dsp/dsp_window.h: the echo canceller's analysis/synthesis windows, w[i] = sin(pi*(i+1)/(N+1)),
// as constant tables of N floats in static storage (no state, any thread, no failure).
#pragma once

extern "C" {
/* The N-point window for N = 256, 512 or 1024; the 256-point table for any other N. */
const float *aecWindowGet(int N);
}
