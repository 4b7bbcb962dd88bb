// aec/aec_vad.h: the echo canceller's two frame-level activity detectors with hysteresis. The
// reference detector decides from the amplitude spread of the summed references (full scale 1.0)
// whether the correlation matrix updates and the filters adapt; its state lives in aec_rmatrix.
// The far-end detector (aec_vad, one per voice-call channel) flags frames of frameShift samples
// that carry far-end echo only. Memory comes from the caller's locator (state local, transform
// buffers share) for the instance's life; one thread at a time; creation returns null on failure.
// Not the gain controller's DNN voice detector (agc/agc_vad.h): these detect far-end activity.
#pragma once
#include <stdint.h>

#include <kissfft/kiss_fftr.h>

#include "aec/aec_cfg.h"
#include "aec/aec_mem.h"
#include "aec/aec_rmatrix.h"

extern "C" {

/* Field the core reads: flag[0], the far-end flag of the most recent processed frame. */
typedef struct aec_vad {
  uint8_t state;        /* 1: far-end only, 0 otherwise */
  uint16_t onCount;     /* frames counted towards state 1 */
  uint16_t offCount;    /* frames counted towards state 0 */
  uint8_t *flag;        /* 64 bytes, only flag[0] used */
  float *block;         /* N (share): windowed [previous, current] microphone block */
  float *prev;          /* S: the last frame's microphone samples */
  float *Ps;            /* K (share): |S^[k]|^2 of the enhanced spectrum */
  float *Pd;            /* K (share): |D[k]|^2 */
  kiss_fft_cpx *D;      /* K (share): microphone spectrum */
  aec_fft_pair *fft;
  aec_cfg *cfg;
} aec_vad;

uint32_t AEC_VAD_LocMemSizeGet(const aec_cfg *cfg);    /* local bytes of one far-end detector */
uint32_t AEC_VAD_ShareMemSizeGet(const aec_cfg *cfg);  /* its share bytes */
aec_vad *AEC_VAD_New(int c, aec_cfg *cfg, aec_mem_locator *loc);  /* c is not stored; null on failure */
/* d: S scaled, pre-emphasised microphone samples; Shat: K bins of the enhanced spectrum;
   Py: K bins of the echo-estimate power. Decides and stores this frame's flag. */
void AEC_VAD_Proc(aec_vad *v, const float *d, const kiss_fft_cpx *Shat, const float *Py);
void AEC_VAD_Pop(aec_vad *v, uint8_t *out);  /* flag of the most recent frame; not consumed */
void AEC_VAD_Reset(aec_vad *v);              /* clears the previous block only */

/* One step of the reference detector on m->prev (the current frame of every reference):
   updates m->refActive, m->onCount and m->offCount. */
void aecRefVadProc(aec_rmatrix *m);
}
