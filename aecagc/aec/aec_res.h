// aec/aec_res.h: residual-echo suppressor of one microphone, shared by its two post-filters (their
// analyses are the same), the extension of the key "resSupp".
// Per frame of S = frameShift samples (K = S + 1 bins, full scale 1.0) it predicts the power of
// the echo left in the adaptive filter's error from the history of the reference power, |E|^2 ~
// sum_l G_l[k] P_X(t - l)[k], which covers what the linear filter cannot model (a tail longer
// than its taps, loudspeaker clipping, a filter not yet converged or left behind by an echo-path
// change), and turns it into a per-bin gain on the post-filter's output. Optional: a hold of its
// tracking after a silence of the far end (resHold) and a near-end guard on the frame's
// error-to-echo-estimate power (resJump, resJumpRise, resJumpFar), released, or kept from the
// coherence release, by the prediction calibrated against the error (resCalFar, resCalTau,
// resCalNear), or released by the error's coherence with the echo estimate (resJumpErr); and a
// lower coherence threshold of the tracking in the frames that guard clears (resCohClear, for
// the first resCohClearTime of far-end activity), and a lower share of the prediction for the
// far-end-only decision over the first resFarStartTime of far-end activity (resFarStart), both
// started again when the filter's tracked residual rises over its slower envelope (resRearm). Record
// and state live in the caller's locator for the instance's life; the reference spectra are the
// correlation matrix's. One thread at a time; AEC_RES_New returns null on failure.
#pragma once
#include <stdint.h>

#include "aec/aec_cfg.h"
#include "aec/aec_mem.h"
#include "aec/aec_rmatrix.h"

extern "C" {

typedef struct aec_res {
  int32_t frame;       /* the correlation matrix's frame count of the last Proc; -1 after reset */
  uint16_t L;          /* frames of reference-power history: resTaps, or taps when 0 */
  uint16_t head;       /* slot of P of the newest frame */
  float far;           /* this frame's share of the microphone power explained by the echo estimate */
  float echo;          /* this frame's share of the error power explained by the predicted residual */
  float *P;            /* L x K: ring of the reference power sum_r |X_r|^2 of the last L frames,
                          slot (head + l) mod L holding P_X(t - l) */
  float *G;            /* L x K: G_l[k], the power transfer from P_X(t - l)[k] to the residual echo */
  float *Sdd;          /* K: smoothed microphone power |D|^2, D = E + Y */
  float *Syy;          /* K: smoothed echo-estimate power */
  float *Sdy;          /* K complex: smoothed cross spectrum conj(D) Y */
  float *Rhat;         /* K: predicted residual echo power of this frame */
  float *n2;           /* K: sum_l P_X(t - l)^2, then the tracking's step of each bin */
  float *C;            /* K: this frame's microphone/echo-estimate coherence */
  float *g;            /* K: suppression gain of this frame */
  float *Pe;           /* K: smoothed error power |E|^2 (resComfort only) */
  float *N;            /* K: tracked minimum of Pe, the background's power (resComfort only) */
  float noiseRise;     /* per-frame factor by which N rises while Pe stays above it */
  float olaGain;       /* power factor of noise unrelated between frames through overlap-add */
  uint32_t startFrames;/* resStartup: far-end-active frames over which the step factor falls to 1; 0: none */
  uint32_t active;     /* far-end-active frames since creation or reset, counted up to startFrames */
  uint32_t holdFrames; /* resHold: far-end-active frames after a silence before tracking; 0: none */
  uint32_t run;        /* far-end-active frames in a row, counted up to holdFrames */
  uint32_t clearFrames;/* resCohClearTime: far-end-active frames during which resCohClear applies; 0: all */
  uint32_t farStartFrames; /* resFarStart: far-end-active frames of the start-up share; 0: none */
  uint32_t farStartActive; /* far-end-active frames since creation or reset, counted up to farStartFrames */
  uint32_t clearActive;/* far-end-active frames since creation or reset, counted up to clearFrames */
  float qMin;          /* resJump: lower envelope of sum |E|^2 / sum |Y|^2; 0 after reset */
  float qRise;         /* per-frame factor by which qMin rises while the ratio stays above it */
  float qLow;          /* resRearm: slower lower envelope of qMin; 0 after reset */
  float qLowRise;      /* resRearm: per-frame factor by which qLow rises while qMin stays above it */
  float rearm;         /* resRearm: 10^(resRearm / 10), the rise of qMin over qLow that starts again */
  uint8_t nearEnd;     /* resJump: 1 when this frame's guard flagged a near end and nothing released it */
  float calMean;       /* resCalFar: per-frame factor of the short-time means, exp(-frameShift / (fs kCalMeanTau)) */
  float echoCal;       /* resCalFar: this frame's share of the error power explained by the calibrated residual */
  float *mV;           /* K (resCalFar only): short-time mean of |E|^2 */
  float *mR;           /* K (resCalFar only): short-time mean of Rhat */
  float *Cvr;          /* K (resCalFar only): smoothed covariance of |E|^2 and Rhat about those means */
  float *Crr;          /* K (resCalFar only): smoothed variance of Rhat about its mean */
  uint32_t seed;       /* comfort noise generator, advanced once per frame */
  uint32_t frameSeed;  /* this frame's start of the per-bin generator */
  const aec_rmatrix *rm;
  const aec_cfg *cfg;
} aec_res;

uint32_t AEC_RES_LocMemSizeGet(const aec_cfg *cfg);  /* local bytes of one suppressor */
aec_res *AEC_RES_New(const aec_cfg *cfg, const aec_rmatrix *rm, aec_mem_locator *loc);
/* E, Y: the error and echo-estimate spectra of the post-filter's analysis (K complex,
   interleaved), before any noise reduction; fills g. After the reference side's shift. Once per
   frame: a second call in the same frame (the microphone's other post-filter) keeps g. */
void AEC_RES_Proc(aec_res *r, const float *E, const float *Y);
/* S (K complex) *= g; with resComfort c, where g < 1 takes a bin below min(c^2 B N, |X|^2), X the
   spectrum the post-filter's gain acted on (E, or the noise reducer's output), random-phase noise
   makes up the difference (the same noise for both post-filters of a frame) */
void AEC_RES_Apply(const aec_res *r, float *S, const float *X);
void AEC_RES_Reset(aec_res *r);  /* history, transfer, smoothing, noise estimate, start-up and hold counts, guard envelopes, calibration to zero; generator to its seed */
}
