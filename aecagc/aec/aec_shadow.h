// aec/aec_shadow.h: the background filter of one microphone, an extension switched on by the key
// "shadowMiu" (one reference only). A second partitioned-block filter over the same reference
// spectra adapts with the larger step shadowMiu, normalised by the reference power alone (the
// regularisation without its error-power term, aec_shadow.cpp); whichever of the two filters keeps
// the lower error energy (smoothed over shadowTau) by the factor shadowRatio hands its partitions
// to the other: the two-echo-path-model canceller of Ochiai, Araseki and Ogihara, "Echo canceler
// with two echo path models" (IEEE Trans. Commun. 1977; Haensler and Schmidt, "Acoustic Echo and
// Noise Control", Wiley 2004). The foreground keeps its own step and output; it takes the
// fast filter's partitions on a cold start or after an echo-path change, while a background that
// double talk has thrown off restarts from the foreground. Memory comes from the locator for the
// instance's life; one thread at a time; creation returns null on failure.
#pragma once
#include <stdint.h>

#include "aec/aec_afilter.h"
#include "aec/aec_cfg.h"
#include "aec/aec_mem.h"
#include "aec/aec_rmatrix.h"

extern "C" {

typedef struct aec_shadow {
  aec_cfg cfg;     /* the instance's record with miu = shadowMiu, read by the background */
  aec_afilter *bg; /* the background filter, channel -1: it publishes no error power */
  float fgPower;   /* smoothed error energy of the foreground, per frame */
  float bgPower;   /* and of the background */
  float alpha;     /* smoothing factor per adapting frame: exp(-frameShift / (fs shadowTau)) */
  kiss_fft_cpx *Emu; /* K complex: the background's error rescaled to its own normalisation */
} aec_shadow;

int aecShadowOn(const aec_cfg *cfg);                    /* 1 when shadowMiu > 0 with one reference */
uint32_t AEC_SHADOW_LocMemSizeGet(const aec_cfg *cfg);  /* local bytes of one background */
/* cfg complete (transform set-ups included); its record is copied. Null on failure. */
aec_shadow *AEC_SHADOW_New(const aec_cfg *cfg, aec_rmatrix *rm, aec_mem_locator *loc);
/* After the foreground's Proc on the same microphone samples x, with its adapt flag. */
void AEC_SHADOW_Proc(aec_shadow *s, const aec_afilter *fg, const float *x);
/* After the foreground's step on an adapting frame with a valid inverse: the background's step
   and constraint, then the comparison and any hand-over of partitions. */
void AEC_SHADOW_Adapt(aec_shadow *s, aec_afilter *fg);
void AEC_SHADOW_Reset(aec_shadow *s);
}
