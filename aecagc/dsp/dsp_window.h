// dsp/dsp_window.h: the echo canceller's analysis/synthesis windows, w[i] = sin(pi*(i+1)/(N+1)),
// as constant tables of N floats in static storage (no state, any thread, no failure), and the
// windowed analysis block over two frames that the post-filter and the far-end detector take.
#pragma once

extern "C" {
/* The N-point window for N = 256, 512 or 1024; the 256-point table for any other N. */
const float *aecWindowGet(int N);
/* block[n] = w[n] prev[n], block[S + n] = w[S + n] cur[n] for n < S, then prev = cur: the
   [previous, current] frame under the window's halves. block holds 2S floats; none of the
   arrays overlaps another. */
void aecWindowBlock(float *block, const float *w, float *prev, const float *cur, int S);
}
