// aec/aec_stepctl.h: per-bin step control of one adaptive filter, an extension switched on by
// the keys "miuPartNorm" and "dtGuard". Before each update it writes mu_k * E[k] into its own
// spectrum and points the filter's error-spectrum pointer at it, so the filter's update runs
// unchanged with mu_k folded in: the normalisation by the power of all partitions with
// "miuPartNorm", and with "dtGuard" the learning rate
// of Valin, "On adjusting the learning rate in frequency domain echo cancellation with double-
// talk" (IEEE TASLP 2007), which slows adaptation while the near end talks. Memory comes from the
// locator for the instance's life; one thread at a time; creation returns null on failure.
#pragma once
#include <stdint.h>

#include <kissfft/kiss_fftr.h>

#include "aec/aec_afilter.h"
#include "aec/aec_cfg.h"
#include "aec/aec_mem.h"

extern "C" {

typedef struct aec_stepctl {
  float eta;           /* leakage: error power over echo-estimate power while the echo alone is heard */
  int32_t frames;      /* adapting frames seen since creation or reset */
  kiss_fft_cpx *Emu;   /* K complex: mu_k E[k] */
  float *norm;         /* K: the normalisation factor of each bin */
  const aec_cfg *cfg;
} aec_stepctl;

int aecStepCtlOn(const aec_cfg *cfg);                      /* 1 when a key asks for step control */
uint32_t AEC_STEPCTL_LocMemSizeGet(const aec_cfg *cfg);     /* local bytes of one controller */
aec_stepctl *AEC_STEPCTL_New(const aec_cfg *cfg, aec_mem_locator *loc);
void AEC_STEPCTL_Proc(aec_stepctl *sc, aec_afilter *f);    /* after Proc, before Update */
void AEC_STEPCTL_Reset(aec_stepctl *sc);
}
