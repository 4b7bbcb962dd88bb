// aecagc-run/run_stats.h: level envelopes and the figures of the runner's summary. A signal is
// pushed sample by sample (full scale 1.0) into an envelope of energies per block of 10 ms; the
// summary is computed from the four envelopes (microphone, reference, aec, voip) at the end.
// Plain records, one thread.
#pragma once
#include <stddef.h>
#include <stdint.h>

#include <vector>

struct run_env {
  int block = 160;             // samples per block: fs / 100
  std::vector<double> energy;  // sum of x^2 over each complete block
  double acc = 0;              // partial block
  int n = 0;
};

void run_env_init(run_env *e, int fs);
void run_env_push(run_env *e, double x);
double run_env_db(const run_env &e, size_t b);  // mean power of block b in dBFS, floor -120

enum { RUN_MIC, RUN_REF, RUN_AEC, RUN_VOIP, RUN_SIGNALS };

struct run_summary {
  double seconds = 0;           // duration of the input
  double refActiveSeconds = 0;  // far-end activity, blocks where the reference is active
  double echoReductionDb = 0;   // 10 log10(sum mic^2 / sum aec^2) over the active blocks
  bool echoMeasured = false;    // false without any active block
  double levelDb[RUN_SIGNALS] = {};  // rms over the whole signal, dBFS
  double peakDb[RUN_SIGNALS] = {};   // loudest block, dBFS
};

// Far-end activity per block: the reference block lies above -60 dBFS and within 40 dB of the
// reference's loudest block, or such a block ended less than 150 ms before (the echo's tail).
std::vector<bool> run_far_end_active(const run_env &ref);
run_summary run_summarise(const run_env env[RUN_SIGNALS], int fs, int64_t samples);
