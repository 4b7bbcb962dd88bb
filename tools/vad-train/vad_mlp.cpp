// vad-train/vad_mlp.cpp: back-propagation and Adam for the detector's 32-32-2 network.
#include "vad_mlp.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <thread>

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

void vad_mlp_zero_like(vad_mlp &g, const vad_mlp &net) {
  g.D = net.D;
  g.W0.assign(net.W0.size(), 0.0f);
  g.W1.assign(net.W1.size(), 0.0f);
  g.W2.assign(net.W2.size(), 0.0f);
  g.b0.assign(net.b0.size(), 0.0f);
  g.b1.assign(net.b1.size(), 0.0f);
  g.b2.assign(net.b2.size(), 0.0f);
}

// Both softmax outputs of one row, in the detector's order of operations.
static void outputs(const vad_mlp &net, const float *x, float *h1, float *h2, double p[kOut]) {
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
  p[0] = e0 / (e0 + e1);
  p[1] = e1 / (e0 + e1);
}

float vad_mlp_forward(const vad_mlp &net, const float *x, float *h1, float *h2) {
  double p[kOut];
  outputs(net, x, h1, h2, p);
  return static_cast<float>(p[1]);
}

double vad_mlp_backward(const vad_mlp &net, const float *x, int c, double w, vad_mlp &g, float *p1) {
  const int D = net.D;
  float h1[kHidden], h2[kHidden], d1[kHidden], d2[kHidden];
  double p[kOut];
  outputs(net, x, h1, h2, p);
  *p1 = static_cast<float>(p[1]);
  // dL/do_k = w (p_k - [k = c])
  float dO[kOut];
  for (int k = 0; k < kOut; k++) dO[k] = static_cast<float>(w * (p[k] - (k == c ? 1.0 : 0.0)));
  for (int k = 0; k < kOut; k++) {
    g.b2[k] += dO[k];
    for (int i = 0; i < kHidden; i++) g.W2[k * kHidden + i] += dO[k] * h2[i];
  }
  // through the logistic units: sigma'(a) = h (1 - h)
  for (int i = 0; i < kHidden; i++) {
    float s = 0.0f;
    for (int k = 0; k < kOut; k++) s += net.W2[k * kHidden + i] * dO[k];
    d2[i] = s * h2[i] * (1.0f - h2[i]);
  }
  for (int j = 0; j < kHidden; j++) {
    g.b1[j] += d2[j];
    for (int i = 0; i < kHidden; i++) g.W1[j * kHidden + i] += d2[j] * h1[i];
  }
  for (int i = 0; i < kHidden; i++) {
    float s = 0.0f;
    for (int j = 0; j < kHidden; j++) s += net.W1[j * kHidden + i] * d2[j];
    d1[i] = s * h1[i] * (1.0f - h1[i]);
  }
  for (int j = 0; j < kHidden; j++) {
    g.b0[j] += d1[j];
    float *gw = &g.W0[static_cast<size_t>(j) * D];
    for (int i = 0; i < D; i++) gw[i] += d1[j] * x[i];
  }
  return -w * std::log(std::max(p[c], 1e-300));
}

namespace {

// Threads that run one job (worker index 0 .. n - 1) per round; run() returns when all finished.
struct worker_pool {
  std::vector<std::thread> th;
  std::mutex mu;
  std::condition_variable go, done;
  std::function<void(int)> job;
  long round = 0;
  int pending = 0;
  bool stop = false;
  explicit worker_pool(int n) {
    for (int id = 1; id < n; id++)
      th.emplace_back([this, id] {
        long seen = 0;
        for (;;) {
          std::unique_lock<std::mutex> lk(mu);
          go.wait(lk, [&] { return stop || round != seen; });
          if (stop) return;
          seen = round;
          lk.unlock();
          job(id);
          lk.lock();
          if (--pending == 0) done.notify_one();
        }
      });
  }
  void run(const std::function<void(int)> &f) {
    {
      std::lock_guard<std::mutex> lk(mu);
      job = f;
      pending = static_cast<int>(th.size());
      round++;
    }
    go.notify_all();
    f(0);  // the caller is worker 0
    std::unique_lock<std::mutex> lk(mu);
    done.wait(lk, [&] { return pending == 0; });
  }
  ~worker_pool() {
    {
      std::lock_guard<std::mutex> lk(mu);
      stop = true;
    }
    go.notify_all();
    for (std::thread &t : th) t.join();
  }
};

std::vector<float> *arrays(vad_mlp &a, int k) {
  std::vector<float> *const p[6] = {&a.W0, &a.W1, &a.W2, &a.b0, &a.b1, &a.b2};
  return p[k];
}

}  // namespace

void vad_mlp_train(vad_mlp &net, const float *X, const uint8_t *y, const float *rowWeight, size_t n,
                   const vad_train_opts &o, vad_rng &r) {
  const int D = net.D;
  // class weights W / (2 W_c) over the rows' weights: both classes weigh the same in the loss
  double W1 = 0.0, W0 = 0.0;
  for (size_t i = 0; i < n; i++) (y[i] ? W1 : W0) += rowWeight != nullptr ? rowWeight[i] : 1.0;
  const double cw[2] = {(W0 + W1) / (2.0 * std::max(W0, 1e-9)), (W0 + W1) / (2.0 * std::max(W1, 1e-9))};
  vad_mlp g[kShards], m, v;  // per-shard gradients and Adam's first and second moments
  for (vad_mlp &gs : g) vad_mlp_zero_like(gs, net);
  vad_mlp_zero_like(m, net);
  vad_mlp_zero_like(v, net);
  double shardLoss[kShards];
  size_t shardRight[kShards];
  std::vector<size_t> order(n);
  for (size_t i = 0; i < n; i++) order[i] = i;
  const int T = std::max(1, std::min(o.threads, kShards));
  worker_pool pool(T);
  const double beta1 = 0.9, beta2 = 0.999, eps = 1e-8;
  long step = 0;
  for (int ep = 0; ep < o.epochs; ep++) {
    const double lr = o.epochs > 1 ? o.lr0 * std::pow(o.lrEnd / o.lr0, ep / (o.epochs - 1.0)) : o.lr0;
    // Fisher-Yates shuffle
    for (size_t i = n - 1; i > 0; i--) std::swap(order[i], order[static_cast<size_t>(vad_uniform(r) * (i + 1))]);
    double loss = 0.0;
    size_t right = 0;
    for (size_t b0 = 0; b0 < n; b0 += o.batch) {
      const size_t b1 = std::min(n, b0 + static_cast<size_t>(o.batch));
      pool.run([&](int id) {
        for (int sh = id; sh < kShards; sh += T) {
          vad_mlp &gs = g[sh];
          for (int a = 0; a < 6; a++) std::fill(arrays(gs, a)->begin(), arrays(gs, a)->end(), 0.0f);
          shardLoss[sh] = 0.0;
          shardRight[sh] = 0;
          for (size_t bi = b0 + (b1 - b0) * sh / kShards; bi < b0 + (b1 - b0) * (sh + 1) / kShards; bi++) {
            const size_t row = order[bi];
            float p1;
            const double w = cw[y[row]] * (rowWeight != nullptr ? rowWeight[row] : 1.0);
            shardLoss[sh] += vad_mlp_backward(net, X + row * D, y[row], w, gs, &p1);
            shardRight[sh] += (p1 > 0.5f) == (y[row] == 1);
          }
        }
      });
      for (int sh = 0; sh < kShards; sh++) {
        loss += shardLoss[sh];
        right += shardRight[sh];
      }
      // Adam with bias correction: w -= lr mhat / (sqrt(vhat) + eps), gradients summed over the
      // shards in order and averaged over the batch
      step++;
      const double inv = 1.0 / static_cast<double>(b1 - b0);
      const double c1 = 1.0 - std::pow(beta1, step), c2 = 1.0 - std::pow(beta2, step);
      for (int a = 0; a < 6; a++) {
        std::vector<float> &w = *arrays(net, a), &mm = *arrays(m, a), &vv = *arrays(v, a);
        for (size_t k = 0; k < w.size(); k++) {
          float gsum = 0.0f;
          for (int sh = 0; sh < kShards; sh++) gsum += (*arrays(g[sh], a))[k];
          const double gk = gsum * inv;
          mm[k] = static_cast<float>(beta1 * mm[k] + (1.0 - beta1) * gk);
          vv[k] = static_cast<float>(beta2 * vv[k] + (1.0 - beta2) * gk * gk);
          w[k] -= static_cast<float>(lr * (mm[k] / c1) / (std::sqrt(vv[k] / c2) + eps));
        }
      }
    }
    std::printf("epoch %2d  lr %.2e  loss %.4f  accuracy %.4f\n", ep + 1, lr, loss / n,
                static_cast<double>(right) / n);
    std::fflush(stdout);
  }
}
