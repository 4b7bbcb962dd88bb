// Scores of an echo canceller's output on a labelled scene.
#include "scene_eval.h"

#include <kissfft/kiss_fftr.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

namespace {

// Marks a figure that could not be measured, for example when no window qualifies; put prints it
// as null in JSON and as a dash in the table.
const double kNaN = std::numeric_limits<double>::quiet_NaN();
// At 16 kHz a window is 1600 samples and a frame is 320.
const double kWindowS = 0.1, kFrameS = 0.02;
const double kMaxLagS = 0.25;
const double kCapDb = 80;             // an output of digital silence
const double kEchoOverNoise = 100;    // echo-active: P_echo >= 100 P_noise (20 dB) ...
const double kEchoRange = 1e-3;       // ... and within 30 dB of the loudest echo window
const double kNearOverNoise = 3.16;   // near-active: P_near >= 3.16 P_noise (5 dB) ...
const double kNearRange = 1e-4;       // ... and within 40 dB of the loudest near window
const double kConvergeDb = 20, kConvergeHoldS = 1;

// Taken by value because sorting reorders it, so the caller's list keeps its time order. An even
// count averages the two middle values: 10, 20, 30, 60 gives 25.
double median(std::vector<double> v) {
  if (v.empty()) return kNaN;
  std::sort(v.begin(), v.end());
  const size_t k = v.size() / 2;
  return v.size() % 2 ? v[k] : 0.5 * (v[k - 1] + v[k]);
}

// Lag l in [0, maxLag] maximising sum_n out[n + l] mic[n], by one real transform:
// r = IFFT(OUT conj(MIC)).
int find_lag(const std::vector<float> &out, const std::vector<float> &mic, int maxLag) {
  const size_t n = std::min(out.size(), mic.size());
  // The correlation from a transform is circular, so N leaves at least maxLag + 1 zeros after the
  // n samples; otherwise negative lags would wrap round into the searched range. With n = 160000
  // and maxLag = 4000, N becomes 262144. Starting at 2 also keeps N even, which the real transform
  // needs.
  size_t N = 2;
  while (N < n + static_cast<size_t>(maxLag) + 1) N *= 2;
  std::vector<float> a(N, 0.0f), b(N, 0.0f), r(N);
  std::copy(out.begin(), out.begin() + static_cast<long>(n), a.begin());
  std::copy(mic.begin(), mic.begin() + static_cast<long>(n), b.begin());
  std::vector<kiss_fft_cpx> A(N / 2 + 1), B(N / 2 + 1);
  kiss_fftr_cfg fwd = kiss_fftr_alloc(static_cast<int>(N), 0, nullptr, nullptr);
  kiss_fftr_cfg inv = kiss_fftr_alloc(static_cast<int>(N), 1, nullptr, nullptr);
  kiss_fftr(fwd, a.data(), A.data());
  kiss_fftr(fwd, b.data(), B.data());
  for (size_t k = 0; k <= N / 2; k++) {
    // Both parts are computed before A is overwritten, since each needs the old real and imaginary
    // values. Conjugating the microphone, not the output, is what puts a late output at a positive
    // lag.
    const float re = A[k].r * B[k].r + A[k].i * B[k].i, im = A[k].i * B[k].r - A[k].r * B[k].i;
    A[k].r = re;
    A[k].i = im;
  }
  // The inverse is unscaled, so r is N times the correlation; that does not matter because only
  // the position of the maximum is used.
  kiss_fftri(inv, A.data(), r.data());
  kiss_fftr_free(fwd);
  kiss_fftr_free(inv);
  int best = 0;
  // The strict comparison keeps the smallest lag on a tie, so an all-zero output gives lag 0.
  for (int l = 1; l <= maxLag && static_cast<size_t>(l) < N; l++)
    if (r[static_cast<size_t>(l)] > r[static_cast<size_t>(best)]) best = l;
  return best;
}

// A window takes a label only when it lies wholly inside one segment. With a boundary at 2.05 s,
// the window from 2.0 to 2.1 s gets -1, and both activity tests then reject it.
int label_at(const labelled_scene &s, double from, double to) {
  for (const scene_segment &g : s.segments)
    if (from >= g.from && to <= g.to) return g.label;
  return -1;  // across a boundary
}

struct span {  // the powers of one window or frame
  double t = 0;  // start, seconds
  int label = -1;
  double mic = 0, out = 0, echo = 0, near = 0, noise = 0, cross = 0;  // cross: sum out near
  // The 1e-8 limit is the same 80 dB as the cap, so the figure does not jump there and a zero
  // output never reaches the division. Output at a hundredth of the microphone power gives 20 dB;
  // output louder than the microphone gives a negative figure.
  double erle() const { return out > mic * 1e-8 ? 10 * std::log10(mic / out) : kCapDb; }
};

// Cuts microphone m into consecutive windows of len samples and sums the powers in each, pairing
// input sample i with output sample i + lag. An incomplete last window is dropped. The truth
// channels must be as long as the microphone.
std::vector<span> spans(const labelled_scene &s, int m, const std::vector<float> &out, int lag, size_t len) {
  std::vector<span> v;
  const size_t n = s.mic[static_cast<size_t>(m)].size();
  for (size_t a = 0; a + len <= n; a += len) {
    span w;
    w.t = static_cast<double>(a) / s.fs;
    w.label = label_at(s, w.t, static_cast<double>(a + len) / s.fs);
    for (size_t i = a; i < a + len; i++) {
      const double d = s.mic[m][i], e = s.echo[m][i], x = s.near[m][i], z = d - e - x;
      const size_t j = i + static_cast<size_t>(lag);
      // Output missing at the end because of the lag counts as zero.
      const double o = j < out.size() ? out[j] : 0;
      w.mic += d * d;
      w.out += o * o;
      w.echo += e * e;
      w.near += x * x;
      w.noise += z * z;
      w.cross += o * x;
    }
    v.push_back(w);
  }
  return v;
}

// The peak must come from windows of the same length, since the powers are sums, not means. The
// last test rejects silence in a noise-free scene, where the other limits are all zero and would
// pass.
bool echo_active(const span &w, double peak) {
  return w.label == SCENE_FAR && w.echo >= kEchoOverNoise * w.noise && w.echo >= kEchoRange * peak && w.echo > 0;
}
bool near_active(const span &w, double peak) {
  return (w.label == SCENE_NEAR || w.label == SCENE_DOUBLE) && w.near >= kNearOverNoise * w.noise &&
         w.near >= kNearRange * peak && w.near > 0;
}

// The ratio is the least-squares gain with which the near end appears in the output: 0.5 gives a
// loss of about 6 dB, and a gain above 1 gives a negative loss. A gain of zero or less has no
// logarithm and takes the cap.
double loss_db(double cross, double nearPower) {
  if (nearPower <= 0) return kNaN;
  const double g = cross / nearPower;
  return g > 0 ? std::min(kCapDb, -20 * std::log10(g)) : kCapDb;
}

eval_figures score(const labelled_scene &s, int m, const std::vector<float> &out, int lag) {
  eval_figures f;
  f.channel = m;
  f.delay = lag;
  const std::vector<span> w = spans(s, m, out, lag, static_cast<size_t>(kWindowS * s.fs));
  // The peaks need a pass of their own, because the activity limits below are relative to the
  // loudest window of the whole scene.
  double echoPeak = 0, nearPeak = 0;
  for (const span &x : w) {
    if (x.label == SCENE_FAR) echoPeak = std::max(echoPeak, x.echo);
    if (x.label == SCENE_NEAR || x.label == SCENE_DOUBLE) nearPeak = std::max(nearPeak, x.near);
  }
  std::vector<double> erle, early, late;
  double cross[SCENE_LABELS] = {}, power[SCENE_LABELS] = {};
  std::vector<const span *> first;  // echo-active windows of the first far-only segment
  // Without a far-only segment this stays -1, no window is collected and the convergence time
  // stays NaN.
  double firstEnd = -1;
  for (const scene_segment &g : s.segments)
    if (g.label == SCENE_FAR) {
      firstEnd = g.to;
      break;
    }
  for (const span &x : w) {
    if (echo_active(x, echoPeak)) {
      erle.push_back(x.erle());
      // Windows are sorted by their start, so one that begins before the change counts in neither
      // list. Without a change both lists stay empty and their medians are NaN.
      if (s.changeS >= 0 && x.t >= s.changeS && x.t < s.changeS + 2) early.push_back(x.erle());
      if (s.changeS >= 0 && x.t >= s.changeS + 2 && x.t < s.changeS + 5) late.push_back(x.erle());
      if (x.t < firstEnd) first.push_back(&x);
    }
    if (near_active(x, nearPeak)) {
      // Indexing by label is in range here because near_active passes only the near and double
      // labels, never -1.
      cross[x.label] += x.cross;
      power[x.label] += x.near;
    }
  }
  f.erleWindows = static_cast<int>(erle.size());
  f.erleDb = median(erle);
  f.changeEarlyDb = median(early);
  f.changeLateDb = median(late);
  f.nearLossDb = loss_db(cross[SCENE_NEAR], power[SCENE_NEAR]);
  f.doubleLossDb = loss_db(cross[SCENE_DOUBLE], power[SCENE_DOUBLE]);
  f.convergeS = kNaN;
  // Finds the first window from which every echo-active window starting within the next second
  // reaches 20 dB. Time counts from the first echo-active window: if windows at 0.5 and 0.6 s fail
  // and the hold begins at 0.7 s, the result is 0.2 s.
  for (size_t i = 0; i < first.size(); i++) {
    bool held = true;
    for (size_t j = i; j < first.size() && first[j]->t < first[i]->t + kConvergeHoldS; j++)
      held = held && first[j]->erle() >= kConvergeDb;
    if (held) {
      f.convergeS = first[i]->t - first[0]->t;
      break;
    }
  }
  // segmental SNR against the near end scaled by the gain of all near-active windows
  const double P = power[SCENE_NEAR] + power[SCENE_DOUBLE];
  f.segSnrDb = kNaN;
  if (P > 0) {
    const double g = (cross[SCENE_NEAR] + cross[SCENE_DOUBLE]) / P;
    const size_t len = static_cast<size_t>(kFrameS * s.fs);
    const std::vector<span> fr = spans(s, m, out, lag, len);
    // Frames hold fewer samples than windows, so they need their own peak for the activity test.
    double framePeak = 0;
    for (const span &x : fr)
      if (x.label == SCENE_NEAR || x.label == SCENE_DOUBLE) framePeak = std::max(framePeak, x.near);
    double sum = 0;
    int count = 0;
    for (const span &x : fr) {
      if (!near_active(x, framePeak)) continue;
      // sum (out - g near)^2 = out^2 - 2 g out.near + g^2 near^2
      const double sig = g * g * x.near, err = std::max(0.0, x.out - 2 * g * x.cross + g * g * x.near);
      const double snr = err > 0 ? 10 * std::log10(sig / err) : 50;
      // Clamping each frame keeps a few extreme ones from dominating the mean.
      sum += std::max(-10.0, std::min(50.0, snr));
      count++;
    }
    if (count > 0) f.segSnrDb = sum / count;
  }
  return f;
}

// fmt must consume exactly one double. NaN needs its own branch because JSON has no such number.
void put(std::string *t, const char *fmt, double v, bool json) {
  char b[64];
  if (std::isnan(v)) snprintf(b, sizeof b, "%s", json ? "null" : "-");
  else snprintf(b, sizeof b, fmt, v);
  *t += b;
}

}  // namespace

bool scene_eval(const labelled_scene &s, const std::vector<std::vector<float>> &out, int delay,
                std::vector<eval_figures> *res, std::string *err) {
  if (out.size() < s.mic.size()) {
    *err = "the output has " + std::to_string(out.size()) + " channels, the scene " + std::to_string(s.mic.size()) +
           " microphones";
    return false;
  }
  res->clear();
  for (size_t m = 0; m < s.mic.size(); m++) {
    // A delay of zero or more applies to every microphone; a negative one asks for a separate
    // estimate per microphone, up to 0.25 s.
    const int lag = delay >= 0 ? delay : find_lag(out[m], s.mic[m], static_cast<int>(kMaxLagS * s.fs));
    res->push_back(score(s, static_cast<int>(m), out[m], lag));
  }
  return true;
}

std::string scene_eval_json(const labelled_scene &s, const std::vector<eval_figures> &res) {
  std::string t = "{\"scene\": \"" + s.name + "\", \"kind\": \"" + scene_kind_name(s.p.kind) + "\", \"channels\": [";
  for (size_t i = 0; i < res.size(); i++) {
    const eval_figures &f = res[i];
    char b[96];
    snprintf(b, sizeof b, "%s{\"channel\": %d, \"delay\": %d, \"erle_windows\": %d", i ? ", " : "", f.channel, f.delay,
             f.erleWindows);
    t += b;
    const std::pair<const char *, double> v[] = {{"erle_db", f.erleDb},           {"near_loss_db", f.nearLossDb},
                                                 {"double_loss_db", f.doubleLossDb}, {"segsnr_db", f.segSnrDb},
                                                 {"change_0_2_db", f.changeEarlyDb}, {"change_2_5_db", f.changeLateDb},
                                                 {"converge_s", f.convergeS}};
    for (const auto &kv : v) {
      t += std::string(", \"") + kv.first + "\": ";
      put(&t, "%.3f", kv.second, true);
    }
    t += "}";
  }
  return t + "]}\n";
}

std::string scene_eval_text(const labelled_scene &s, const std::vector<eval_figures> &res) {
  std::string t = "scene " + s.name + " (" + scene_kind_name(s.p.kind) + ")\n";
  // The number widths below equal the lengths of these headings, so change them together.
  t += "ch  delay  ERLE dB  windows  near loss dB  double loss dB  segSNR dB  change 0-2 s  2-5 s  converge s\n";
  for (const eval_figures &f : res) {
    char b[64];
    snprintf(b, sizeof b, "%2d  %5d  ", f.channel, f.delay);
    t += b;
    put(&t, "%7.1f", f.erleDb, false);
    snprintf(b, sizeof b, "  %7d  ", f.erleWindows);
    t += b;
    put(&t, "%12.2f", f.nearLossDb, false);
    t += "  ";
    put(&t, "%14.2f", f.doubleLossDb, false);
    t += "  ";
    put(&t, "%9.1f", f.segSnrDb, false);
    t += "  ";
    put(&t, "%12.1f", f.changeEarlyDb, false);
    t += "  ";
    put(&t, "%5.1f", f.changeLateDb, false);
    t += "  ";
    put(&t, "%10.2f", f.convergeS, false);
    t += "\n";
  }
  return t;
}
