// Level envelopes and the summary figures of the offline runner.
#include "run_stats.h"

#include <algorithm>
#include <cmath>

// Collects sample energies block by block and reduces them to durations, levels and an echo
// reduction figure. Each signal has its own run_env, set up by run_env_init, filled by
// run_env_push and read by complete blocks, so a trailing partial block counts in no level. The
// activity mask comes from the reference alone and selects the blocks to compare, so the envelopes
// must be pushed in step.
static const double kFloorDb = -120.0;      // shown for digital silence
static const double kActiveAbsDb = -60.0;   // dBFS, quietest reference block counted as active
static const double kActiveRangeDb = 40.0;  // dB below the loudest reference block still active
static const int kHangBlocks = 15;          // 150 ms after an active block: the echo tail rings on

static double to_db(double power) { return power > 0 ? std::max(kFloorDb, 10.0 * std::log10(power)) : kFloorDb; }

void run_env_init(run_env *e, int fs) {
  *e = run_env{};
  e->block = std::max(1, fs / 100);
}

void run_env_push(run_env *e, double x) {
  e->acc += x * x;
  if (++e->n == e->block) {
    e->energy.push_back(e->acc);
    e->acc = 0;
    e->n = 0;
  }
}

double run_env_db(const run_env &e, size_t b) {
  return b < e.energy.size() ? to_db(e.energy[b] / e.block) : kFloorDb;
}

std::vector<bool> run_far_end_active(const run_env &ref) {
  double peak = kFloorDb;
  for (size_t b = 0; b < ref.energy.size(); b++) peak = std::max(peak, run_env_db(ref, b));
  // A loudest block at -10 dBFS puts the threshold at -50; at -30 the range would reach down to
  // -70, so -60 holds.
  const double thr = std::max(kActiveAbsDb, peak - kActiveRangeDb);
  std::vector<bool> active(ref.energy.size());
  int hang = 0;
  for (size_t b = 0; b < active.size(); b++) {
    // The + 1 pays for the active block itself: 16 there, then 15 down to 1 over the next 15
    // blocks, which stay marked.
    hang = run_env_db(ref, b) > thr ? kHangBlocks + 1 : std::max(0, hang - 1);
    active[b] = hang > 0;
  }
  return active;
}

run_summary run_summarise(const run_env env[RUN_SIGNALS], int fs, int64_t samples) {
  run_summary s;
  s.seconds = fs > 0 ? static_cast<double>(samples) / fs : 0;
  for (int k = 0; k < RUN_SIGNALS; k++) {
    double sum = 0, peak = 0;
    for (double e : env[k].energy) {
      sum += e;
      peak = std::max(peak, e);
    }
    const size_t n = env[k].energy.size() * env[k].block;
    s.levelDb[k] = n > 0 ? to_db(sum / n) : kFloorDb;
    s.peakDb[k] = to_db(peak / env[k].block);
  }
  const std::vector<bool> active = run_far_end_active(env[RUN_REF]);
  const size_t blocks = std::min(active.size(), std::min(env[RUN_MIC].energy.size(), env[RUN_AEC].energy.size()));
  double mic = 0, aec = 0;
  size_t count = 0;
  for (size_t b = 0; b < blocks; b++) {
    if (!active[b]) continue;
    mic += env[RUN_MIC].energy[b];
    aec += env[RUN_AEC].energy[b];
    count++;
  }
  s.refActiveSeconds = static_cast<double>(count * env[RUN_REF].block) / (fs > 0 ? fs : 1);
  if (count > 0 && mic > 0) {
    s.echoMeasured = true;
    // An aec signal of pure digital silence reports 120 dB instead of dividing by zero.
    s.echoReductionDb = aec > 0 ? 10.0 * std::log10(mic / aec) : -kFloorDb;
  }
  return s;
}
