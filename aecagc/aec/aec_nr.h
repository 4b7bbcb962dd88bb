// aec/aec_nr.h: noise reducer of the voice-call post-filter. Per frame it takes the K = frameShift
// + 1 bin error spectrum E (full scale 1.0) and the post-filter's previous output power H, tracks
// the noise power per bin by minima-controlled recursive averaging (Cohen and Berdugo, "Noise
// estimation by minima controlled recursive averaging") and returns g * E in `out`. Record and
// buffers live in the caller's local region for the instance's life; no share memory. One thread
// at a time. AEC_NR_New returns null (after its diagnostics) on bad arguments or a full region.
#pragma once
#include <stdint.h>

#include "aec/aec_cfg.h"
#include "aec/aec_mem.h"

extern "C" {

/* Fields in the order of the record; K floats each unless stated. */
typedef struct aec_nr {
  uint8_t started;      /* 0 until the first frame has been processed, then 1 */
  uint32_t frameCount;  /* incremented at the start of every frame */
  float *P;             /* |E[k]|^2 of the current frame */
  float *p;             /* speech presence probability */
  float *Stmp;          /* minimum of S within the current window */
  float *S;             /* smoothed power */
  float *Smin;          /* running minimum of S */
  float *spare;         /* made, never read */
  float *lambdaD;       /* noise estimate */
  float *out;           /* K complex: g * E, read by the post-filter after AEC_NR_Proc */
  const aec_cfg *cfg;
} aec_nr;

uint32_t AEC_NR_LocMemSizeGet(const aec_cfg *cfg);    /* record + 7 K floats + K complex */
uint32_t AEC_NR_ShareMemSizeGet(const aec_cfg *cfg);  /* 0: no scratch */
/* null on null arguments or nrMcraL 0 ("params error"), or when the local region is full */
aec_nr *AEC_NR_New(const aec_cfg *cfg, aec_mem_locator *loc);
/* E: K complex error spectrum; H: K floats, the post-filter's |S^[k]|^2 of the last frame */
void AEC_NR_Proc(aec_nr *nr, const float *E, const float *H);
}
