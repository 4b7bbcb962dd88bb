// vad-train/vad_mlp.cpp: back-propagation and Adam for the detector's 32-32-2 network.
#include "vad_mlp.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <thread>

// Trains the network by mini-batches. vad_mlp_train shuffles the row order, cuts each batch into
// shards and lets a worker_pool run vad_mlp_backward_rows on them, each shard adding into a
// gradient of its own. When the pool's round is over, the calling thread alone sums the shards and
// applies Adam, so the weights are only read while workers run. Gradients, moments and the
// averaged weights are all vad_mlp objects of the same shape, walked in step through arrays().
static float sigm(float a) { return static_cast<float>(1.0 / (1.0 + std::exp(-static_cast<double>(a)))); }

// For 32 inputs and 32 outputs l = sqrt(6 / 64), about 0.306. Each weight takes one draw from r,
// so changing the order of the calls changes the network a seed produces.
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
  // The shift makes the larger exponent 0, so neither exp overflows and the sum is at least 1.
  // Outputs {1, 3} give e0 = 0.135 and e1 = 1, hence p = {0.119, 0.881}.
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
  double loss;
  vad_mlp_backward_rows(net, &x, &c, &w, 1, g, p1, &loss);
  return loss;
}

// The rows side by side (arrays [unit][row]) so that the loops over rows vectorise; every sum
// of one row runs in the order of the detector's one-row code, and every gradient entry takes the
// rows in order, so the result is that of the rows one after another.
void vad_mlp_backward_rows(const vad_mlp &net, const float *const *x, const int *c, const double *w, int n,
                           vad_mlp &g, float *p1, double *loss) {
  const int D = net.D;
  // Each worker thread has its own buffer, whose capacity survives between calls, so repeated
  // passes with the same D do not allocate.
  static thread_local std::vector<float> xt;  // inputs, [input][row]
  // The layers always compute kRows columns, so the columns from n on need defined inputs; zeros
  // serve.
  xt.assign(static_cast<size_t>(D) * kRows, 0.0f);
  for (int r = 0; r < n; r++)
    for (int i = 0; i < D; i++) xt[static_cast<size_t>(i) * kRows + r] = x[r][i];
  float h1[kHidden][kRows], h2[kHidden][kRows], h1r[kRows][kHidden], d1[kHidden][kRows], d2[kHidden][kRows];
  float o[kOut][kRows], dO[kOut][kRows];
  // h = sigma(b + sum_i W x_i), summed from b in input order
  auto layer = [](const float *W, const float *b, const float *in, int nIn, float out[kHidden][kRows]) {
    for (int j = 0; j < kHidden; j++) {
      float acc[kRows];
      for (int r = 0; r < kRows; r++) acc[r] = b[j];
      for (int i = 0; i < nIn; i++) {
        const float wi = W[static_cast<size_t>(j) * nIn + i];
        const float *xi = in + static_cast<size_t>(i) * kRows;
        for (int r = 0; r < kRows; r++) acc[r] += wi * xi[r];
      }
      for (int r = 0; r < kRows; r++) out[j][r] = sigm(acc[r]);
    }
  };
  layer(net.W0.data(), net.b0.data(), xt.data(), D, h1);
  // h1 is contiguous and laid out [unit][row] like xt, which lets the same lambda take it as
  // input.
  layer(net.W1.data(), net.b1.data(), &h1[0][0], kHidden, h2);
  for (int k = 0; k < kOut; k++) {
    float acc[kRows];
    for (int r = 0; r < kRows; r++) acc[r] = net.b2[k];
    for (int i = 0; i < kHidden; i++)
      for (int r = 0; r < kRows; r++) acc[r] += net.W2[k * kHidden + i] * h2[i][r];
    for (int r = 0; r < kRows; r++) o[k][r] = acc[r];
  }
  for (int r = 0; r < kRows; r++) {
    // Unused columns get a zero output gradient and are skipped before c, w, p1 or loss is
    // touched, since those need hold only n entries.
    dO[0][r] = dO[1][r] = 0.0f;
    if (r >= n) continue;
    // softmax, shifted by the larger output; dL/do_k = w (p_k - [k = c])
    const float M = o[0][r] > o[1][r] ? o[0][r] : o[1][r];
    const double e0 = std::exp(static_cast<double>(o[0][r] - M)), e1 = std::exp(static_cast<double>(o[1][r] - M));
    const double p[kOut] = {e0 / (e0 + e1), e1 / (e0 + e1)};
    p1[r] = static_cast<float>(p[1]);
    // With p = {0.3, 0.7}, c = 1 and w = 2 this gives {0.6, -0.6}: a descent step lowers output 0
    // and raises output 1.
    for (int k = 0; k < kOut; k++) dO[k][r] = static_cast<float>(w[r] * (p[k] - (k == c[r] ? 1.0 : 0.0)));
    // The floor keeps the logarithm finite when the probability of the right class underflows to
    // 0.
    loss[r] = -w[r] * std::log(std::max(p[c[r]], 1e-300));
  }
  for (int r = 0; r < n; r++)
    for (int k = 0; k < kOut; k++) {
      // Gradients are added to what g already holds; clearing it is the caller's task, done once
      // per shard and batch in vad_mlp_train.
      g.b2[k] += dO[k][r];
      for (int i = 0; i < kHidden; i++) g.W2[k * kHidden + i] += dO[k][r] * h2[i][r];
    }
  // through the logistic units: sigma'(a) = h (1 - h)
  for (int i = 0; i < kHidden; i++)
    for (int r = 0; r < kRows; r++) {
      float s = 0.0f;
      for (int k = 0; k < kOut; k++) s += net.W2[k * kHidden + i] * dO[k][r];
      d2[i][r] = s * h2[i][r] * (1.0f - h2[i][r]);
    }
  for (int i = 0; i < kHidden; i++)
    for (int r = 0; r < kRows; r++) h1r[r][i] = h1[i][r];
  for (int r = 0; r < n; r++)
    for (int j = 0; j < kHidden; j++) {
      g.b1[j] += d2[j][r];
      float *gw = &g.W1[j * kHidden];
      for (int i = 0; i < kHidden; i++) gw[i] += d2[j][r] * h1r[r][i];
    }
  for (int i = 0; i < kHidden; i++) {
    float s[kRows];
    for (int r = 0; r < kRows; r++) s[r] = 0.0f;
    // Walks down column i of W1: the error of first-layer unit i collects from every second-layer
    // unit j it feeds.
    for (int j = 0; j < kHidden; j++)
      for (int r = 0; r < kRows; r++) s[r] += net.W1[j * kHidden + i] * d2[j][r];
    for (int r = 0; r < kRows; r++) d1[i][r] = s[r] * h1[i][r] * (1.0f - h1[i][r]);
  }
  for (int r = 0; r < n; r++)
    for (int j = 0; j < kHidden; j++) {
      g.b0[j] += d1[j][r];
      float *gw = &g.W0[static_cast<size_t>(j) * D];
      for (int i = 0; i < D; i++) gw[i] += d1[j][r] * x[r][i];
    }
}

namespace {

// Threads that run one job (worker index 0 .. n - 1) per round; run() returns when all finished.
struct worker_pool {
  // Workers 1 .. n - 1. With n = 1 this is empty and run() just calls the job on the caller's
  // thread.
  std::vector<std::thread> th;
  std::mutex mu;
  std::condition_variable go, done;
  // Workers call it without holding mu. That works because run() does not return, and so cannot
  // replace it, until pending is back to 0.
  std::function<void(int)> job;
  // Generation number. Each worker compares it with the last round it saw, so a spurious wake-up
  // does not repeat a job, and a thread that starts late still finds round 1 different from its 0.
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
          // The job must run unlocked, or the workers would take turns instead of running in
          // parallel.
          lk.unlock();
          job(id);
          lk.lock();
          if (--pending == 0) done.notify_one();
        }
      });
  }
  // One round at a time, from one thread. f is called concurrently with different indices and must
  // keep their writes apart.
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
      // Setting stop under the mutex prevents a worker from missing the notification between
      // testing the condition and going to sleep.
      std::lock_guard<std::mutex> lk(mu);
      stop = true;
    }
    go.notify_all();
    for (std::thread &t : th) t.join();
  }
};

// Weights come first (0 .. 2), then biases (3 .. 5); the weight decay test a < 3 in vad_mlp_train
// relies on this order.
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
  // With 300 rows of class 0 and 100 of class 1, all of weight 1, the factors are 0.667 and 2, so
  // each class totals 200. The floor avoids a division by zero when a class is absent.
  const double cw[2] = {(W0 + W1) / (2.0 * std::max(W0, 1e-9)), (W0 + W1) / (2.0 * std::max(W1, 1e-9))};
  vad_mlp g[kShards], m, v;  // per-shard gradients and Adam's first and second moments
  vad_mlp avg = net;         // moving average of the weights (o.ema)
  for (vad_mlp &gs : g) vad_mlp_zero_like(gs, net);
  vad_mlp_zero_like(m, net);
  vad_mlp_zero_like(v, net);
  double shardLoss[kShards];
  size_t shardRight[kShards];
  std::vector<size_t> order(n);
  for (size_t i = 0; i < n; i++) order[i] = i;
  // More threads than shards would have nothing to do, so the count is held to 1 .. kShards.
  const int T = std::max(1, std::min(o.threads, kShards));
  worker_pool pool(T);
  const double beta1 = 0.9, beta2 = 0.999, eps = 1e-8;
  long step = 0;
  for (int ep = 0; ep < o.epochs; ep++) {
    // Three epochs from 2e-3 to 1e-4 use 2e-3, 4.47e-4 and 1e-4. A single epoch takes lr0, as the
    // exponent would otherwise be 0 / 0.
    const double lr = o.epochs > 1 ? o.lr0 * std::pow(o.lrEnd / o.lr0, ep / (o.epochs - 1.0)) : o.lr0;
    // Fisher-Yates shuffle
    for (size_t i = n - 1; i > 0; i--) std::swap(order[i], order[static_cast<size_t>(vad_uniform(r) * (i + 1))]);
    double loss = 0.0;
    size_t right = 0;
    for (size_t b0 = 0; b0 < n; b0 += o.batch) {
      const size_t b1 = std::min(n, b0 + static_cast<size_t>(o.batch));
      pool.run([&](int id) {
        // Shards are dealt out in strides: with T = 3, worker 0 takes 0, 3, 6, worker 1 takes 1,
        // 4, 7 and worker 2 takes 2, 5. No two workers share a gradient or a counter slot.
        for (int sh = id; sh < kShards; sh += T) {
          vad_mlp &gs = g[sh];
          for (int a = 0; a < 6; a++) std::fill(arrays(gs, a)->begin(), arrays(gs, a)->end(), 0.0f);
          shardLoss[sh] = 0.0;
          shardRight[sh] = 0;
          // Start and end use the same formula, so the shards meet without gap or overlap: a batch
          // of 100 is cut at 0, 12, 25, 37, 50, 62, 75, 87, 100. In a batch smaller than kShards
          // some shards are empty and contribute zeros.
          const size_t end = b0 + (b1 - b0) * (sh + 1) / kShards;
          for (size_t bi = b0 + (b1 - b0) * sh / kShards; bi < end;) {
            const float *xr[kRows];
            int cr[kRows];
            double wr[kRows], lossr[kRows];
            float p1[kRows];
            int nr = 0;
            for (; nr < kRows && bi < end; nr++, bi++) {
              const size_t row = order[bi];
              xr[nr] = X + row * D;
              cr[nr] = y[row];
              wr[nr] = cw[y[row]] * (rowWeight != nullptr ? rowWeight[row] : 1.0);
            }
            vad_mlp_backward_rows(net, xr, cr, wr, nr, gs, p1, lossr);
            for (int k = 0; k < nr; k++) {
              shardLoss[sh] += lossr[k];
              shardRight[sh] += (p1[k] > 0.5f) == (cr[k] == 1);
            }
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
      // Divides by the actual number of rows, as the last batch may be short, and not by the sum
      // of their weights.
      const double inv = 1.0 / static_cast<double>(b1 - b0);
      // step counts across epochs. At step 1, c1 = 0.1 and c2 = 0.001 undo the zero start of the
      // moments, so the first update has a size of about lr whatever the gradient's scale.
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
          // Applied after the Adam step and to weights only; biases are not decayed.
          if (a < 3) w[k] -= static_cast<float>(lr * o.decay * w[k]);
          // The average only follows the weights; gradients are still taken at net.
          if (o.ema > 0.0) {
            float &s = (*arrays(avg, a))[k];
            s = static_cast<float>(o.ema * s + (1.0 - o.ema) * w[k]);
          }
        }
      }
    }
    // Each batch was measured before its own update, so these figures mix the weights of the whole
    // epoch; they also describe net, not the average.
    std::printf("epoch %2d  lr %.2e  loss %.4f  accuracy %.4f\n", ep + 1, lr, loss / n,
                static_cast<double>(right) / n);
    std::fflush(stdout);
  }
  if (o.ema > 0.0) net = avg;
}
