// vad-train/vad_mlp.h: the detector's network as trained here: D normalised inputs, two hidden
// layers of 32 logistic units, two outputs under a softmax (output 1 = speech). Weights are kept
// in the detector's layout (W0 32 x D, W1 32 x 32, W2 2 x 32, row j = unit j). Training minimises
// the class-weighted softmax cross-entropy with Adam (Kingma and Ba, "Adam: a method for
// stochastic optimization") over shuffled mini-batches. Each batch is cut into kShards fixed
// parts whose gradients are summed in shard order, so the same seed gives the same weights
// whatever the number of threads. The caller owns the data.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "vad_scene.h"

constexpr int kHidden = 32;
constexpr int kOut = 2;
constexpr int kShards = 8;  // parts of a batch, each one thread's at a time

struct vad_mlp {
  int D = 0;
  std::vector<float> W0, W1, W2, b0, b1, b2;
};

struct vad_train_opts {
  int epochs = 20;
  int batch = 128;
  double lr0 = 2e-3;    // first learning rate
  double lrEnd = 1e-4;  // learning rate of the last epoch (geometric decay in between)
  double decay = 0.0;   // decoupled weight decay per step, times the learning rate (AdamW)
  int threads = 1;      // 1 .. kShards
  // 0, or the factor a of an exponential moving average of the weights over the steps,
  // avg = a avg + (1 - a) w, which becomes the result (Polyak and Juditsky, "Acceleration of
  // stochastic approximation by averaging"): it smooths the last steps' noise
  double ema = 0.0;
};

// Glorot-uniform weights, zero biases.
void vad_mlp_init(vad_mlp &net, int D, vad_rng &r);
// The same shapes as net, all zero (a gradient accumulator).
void vad_mlp_zero_like(vad_mlp &g, const vad_mlp &net);
// p(speech) of one input row; h1 and h2 (32 each) receive the hidden outputs.
float vad_mlp_forward(const vad_mlp &net, const float *x, float *h1, float *h2);
// Adds to g the gradient of the row's loss w (-ln p_c) for class c; returns that loss and
// stores p(speech) in *p1.
double vad_mlp_backward(const vad_mlp &net, const float *x, int c, double w, vad_mlp &g, float *p1);
constexpr int kRows = 16;  // rows of one vad_mlp_backward_rows pass
// vad_mlp_backward of n <= kRows rows x[k] (classes c[k], weights w[k]) in one pass, row by row in
// effect: the same sums in the same order. p1[k] and loss[k] receive each row's p(speech) and loss.
void vad_mlp_backward_rows(const vad_mlp &net, const float *const *x, const int *c, const double *w, int n,
                           vad_mlp &g, float *p1, double *loss);
// X: n rows of D normalised inputs; y: labels 0/1; rowWeight: a factor on each row's loss, or
// null for 1 (on top of the class weights that make both classes weigh the same). Prints one
// line per epoch.
void vad_mlp_train(vad_mlp &net, const float *X, const uint8_t *y, const float *rowWeight, size_t n,
                   const vad_train_opts &o, vad_rng &r);
