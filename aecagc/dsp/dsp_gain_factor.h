// dsp/dsp_gain_factor.h: spectral gain factor of the MMSE amplitude estimator, shared by the
// echo canceller's residual-echo post-filter and noise reducer and the gain controller's noise
// reducer. A pure function of one float, no state, callable from any thread; it has no failure
// (every input, negative or not a number included, gives a finite factor or 1).
#pragma once

extern "C" {
// Factor applied to the Wiener gain L = xi / (xi + 1) at v = post * L: 1 for v < 0, a table
// interpolated at half steps over sqrt(v + 0.0001) below 9.5, and 1 + 0.1296 / v from 9.5 on.
float aecGainFactor(float v);
// G[k] = aecGainFactor(v[k]) for k < n, bit for bit, in a form the compiler vectorises (the
// per-bin loops of the post-filter and the noise reducers call it once per frame). v and G may
// be the same array.
void aecGainFactorBlock(const float *v, float *G, int n);
}
