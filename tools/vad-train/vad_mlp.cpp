// vad-train/vad_mlp.cpp: back-propagation and Adam for the detector's 32-32-2 network.
#include "vad_mlp.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

static float sigm(float a) { return static_cast<float>(1.0 / (1.0 + std::exp(-static_cast<double>(a)))); }

static void glorot(std::vector<float> &W, int fanIn, int fanOut, vad_rng &r) {
  // U(-l, l) with l = sqrt(6 / (fanIn + fanOut))
  const double l = std::sqrt(6.0 / (fanIn + fanOut));
  W.resize(static_cast<size_t>(fanIn) * fanOut);
  for (float &w : W) w = static_cast<float>(vad_range(r, -l, l));
}

void vad_mlp_init(vad_mlp &net, int D, vad_rng &r) {
  net.D = D;
  glorot(net.W0, D, kHidden, r);
  glorot(net.W1, kHidden, kHidden, r);
  glorot(net.W2, kHidden, kOut, r);
  net.b0.assign(kHidden, 0.0f);
  net.b1.assign(kHidden, 0.0f);
  net.b2.assign(kOut, 0.0f);
}

namespace {

// One parameter array with its gradient and Adam moments m, v.
struct param {
  std::vector<float> *w;
  std::vector<float> g, m, v;
};

// Forward pass of one row; returns p(speech) and leaves the hidden outputs in h1, h2.
float forward(const vad_mlp &net, const float *x, float *h1, float *h2, float *p) {
  const int D = net.D;
  for (int j = 0; j < kHidden; j++) {
    float a = net.b0[j];
    for (int i = 0; i < D; i++) a += net.W0[j * D + i] * x[i];
    h1[j] = sigm(a);
  }
  for (int j = 0; j < kHidden; j++) {
    float a = net.b1[j];
    for (int i = 0; i < kHidden; i++) a += net.W1[j * kHidden + i] * h1[i];
    h2[j] = sigm(a);
  }
  float o[kOut];
  for (int c = 0; c < kOut; c++) {
    float a = net.b2[c];
    for (int i = 0; i < kHidden; i++) a += net.W2[c * kHidden + i] * h2[i];
    o[c] = a;
  }
  // softmax, shifted by the larger output
  const float M = o[0] > o[1] ? o[0] : o[1];
  const double e0 = std::exp(static_cast<double>(o[0] - M)), e1 = std::exp(static_cast<double>(o[1] - M));
  p[0] = static_cast<float>(e0 / (e0 + e1));
  p[1] = static_cast<float>(e1 / (e0 + e1));
  return p[1];
}

}  // namespace

void vad_mlp_train(vad_mlp &net, const float *X, const uint8_t *y, size_t n, const vad_train_opts &o,
                   vad_rng &r) {
  const int D = net.D;
  // class weights n / (2 n_c): both classes weigh the same in the loss
  size_t n1 = 0;
  for (size_t i = 0; i < n; i++) n1 += y[i];
  const double cw[2] = {n / (2.0 * std::max<size_t>(n - n1, 1)), n / (2.0 * std::max<size_t>(n1, 1))};
  param P[6] = {{&net.W0, {}, {}, {}}, {&net.W1, {}, {}, {}}, {&net.W2, {}, {}, {}},
                {&net.b0, {}, {}, {}}, {&net.b1, {}, {}, {}}, {&net.b2, {}, {}, {}}};
  for (param &q : P) {
    q.g.assign(q.w->size(), 0.0f);
    q.m.assign(q.w->size(), 0.0f);
    q.v.assign(q.w->size(), 0.0f);
  }
  std::vector<size_t> order(n);
  for (size_t i = 0; i < n; i++) order[i] = i;
  const double beta1 = 0.9, beta2 = 0.999, eps = 1e-8;
  long step = 0;
  float h1[kHidden], h2[kHidden], p[kOut], d2[kHidden], d1[kHidden];
  for (int ep = 0; ep < o.epochs; ep++) {
    const double lr = o.epochs > 1 ? o.lr0 * std::pow(o.lrEnd / o.lr0, ep / (o.epochs - 1.0)) : o.lr0;
    // Fisher-Yates shuffle
    for (size_t i = n - 1; i > 0; i--) std::swap(order[i], order[static_cast<size_t>(vad_uniform(r) * (i + 1))]);
    double loss = 0.0;
    size_t right = 0;
    for (size_t b0 = 0; b0 < n; b0 += o.batch) {
      const size_t b1 = std::min(n, b0 + static_cast<size_t>(o.batch));
      for (param &q : P) std::fill(q.g.begin(), q.g.end(), 0.0f);
      for (size_t bi = b0; bi < b1; bi++) {
        const size_t row = order[bi];
        const float *x = X + row * D;
        const int c = y[row];
        forward(net, x, h1, h2, p);
        loss += -cw[c] * std::log(std::max(static_cast<double>(p[c]), 1e-30));
        right += (p[1] >= 0.5f) == (c == 1);
        // dL/do = w_c (p - onehot(c))
        float dO[kOut];
        for (int k = 0; k < kOut; k++) dO[k] = static_cast<float>(cw[c] * (p[k] - (k == c ? 1.0 : 0.0)));
        for (int k = 0; k < kOut; k++) {
          P[5].g[k] += dO[k];
          for (int i = 0; i < kHidden; i++) P[2].g[k * kHidden + i] += dO[k] * h2[i];
        }
        // through sigma'(a) = h (1 - h)
        for (int i = 0; i < kHidden; i++) {
          float s = 0.0f;
          for (int k = 0; k < kOut; k++) s += net.W2[k * kHidden + i] * dO[k];
          d2[i] = s * h2[i] * (1.0f - h2[i]);
        }
        for (int j = 0; j < kHidden; j++) {
          P[4].g[j] += d2[j];
          for (int i = 0; i < kHidden; i++) P[1].g[j * kHidden + i] += d2[j] * h1[i];
        }
        for (int i = 0; i < kHidden; i++) {
          float s = 0.0f;
          for (int j = 0; j < kHidden; j++) s += net.W1[j * kHidden + i] * d2[j];
          d1[i] = s * h1[i] * (1.0f - h1[i]);
        }
        for (int j = 0; j < kHidden; j++) {
          P[3].g[j] += d1[j];
          float *g = &P[0].g[static_cast<size_t>(j) * D];
          for (int i = 0; i < D; i++) g[i] += d1[j] * x[i];
        }
      }
      // Adam with bias correction: w -= lr mhat / (sqrt(vhat) + eps), gradients averaged over the batch
      step++;
      const double inv = 1.0 / static_cast<double>(b1 - b0);
      const double c1 = 1.0 - std::pow(beta1, step), c2 = 1.0 - std::pow(beta2, step);
      for (param &q : P) {
        for (size_t k = 0; k < q.g.size(); k++) {
          const double g = q.g[k] * inv;
          q.m[k] = static_cast<float>(beta1 * q.m[k] + (1.0 - beta1) * g);
          q.v[k] = static_cast<float>(beta2 * q.v[k] + (1.0 - beta2) * g * g);
          (*q.w)[k] -= static_cast<float>(lr * (q.m[k] / c1) / (std::sqrt(q.v[k] / c2) + eps));
        }
      }
    }
    std::printf("epoch %2d  lr %.2e  loss %.4f  accuracy %.4f\n", ep + 1, lr, loss / n,
                static_cast<double>(right) / n);
    std::fflush(stdout);
  }
}
