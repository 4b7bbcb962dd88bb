// aec/aec_core.h: the echo canceller proper. Per frame of S = frameShift samples per channel it
// updates the reference correlation matrix, runs one partitioned-block frequency-domain adaptive
// filter per microphone (N = 2S point transforms, 50 % overlap), optional residual-echo
// post-filters and, per voice-call channel, a post-filter with noise reducer and a far-end
// detector. Everything lives in the instance block carved by the locator; nothing is allocated
// after AEC_New. One thread at a time. AEC_New returns null (after the error banner) on failure.
#pragma once
#include <stdint.h>

#include "aec/aec_cfg.h"
#include "aec/aec_mem.h"

extern "C" {

typedef struct aec_rmatrix aec_rmatrix;
typedef struct aec_afilter aec_afilter;
typedef struct aec_pfilter aec_pfilter;
typedef struct aec_vad aec_vad;

typedef struct aec_core {
  int32_t firstFrame;     /* 1 after creation and reset, 0 once a frame has been processed */
  int32_t frameCount;     /* frames since creation or reset */
  uint16_t *pairIndex;    /* refChan x refChan packed positions; also cfg->pairIndex */
  aec_rmatrix *rmatrix;
  aec_afilter **afilter;  /* [micChan] */
  aec_pfilter **pfilter;  /* [2*micChan]: c the aecPostFlag one, micChan + c the voice-call one */
  aec_vad **vad;          /* [micChan]: made where the voipMask bit is set */
  uint8_t *pcm;           /* one channel's output (frameShift samples) while interleaving */
  int32_t *spare;         /* [micChan] words, never read */
  aec_cfg *cfg;
  struct aec_stepctl **stepctl; /* [micChan] when aecStepCtlOn, else null */
  struct aec_shadow **shadow;   /* [micChan] when aecShadowOn, else null */
} aec_core;

/* Local bytes AEC_New takes for cfg (all sub-objects included); the share region it needs is the
   largest share size of the sub-object kinds. Both use only the sizing fields of cfg. */
uint32_t AEC_LocMemSizeGet(const aec_cfg *cfg);
uint32_t AEC_ShareMemSizeGet(const aec_cfg *cfg);

aec_core *AEC_New(aec_cfg *cfg, aec_mem_locator *loc);            /* null on failure */
void AEC_Feed(aec_core *core, const float *in);      /* micChan then refChan blocks of S unscaled floats */
void AEC_FrameOut(aec_core *core, uint8_t *out);     /* micChan x S PCM samples, interleaved */
void AEC_DataPop(aec_core *core, uint8_t *out, int c, int type); /* S PCM samples of channel c */
void AEC_Reset(aec_core *core);
void AEC_Delete(aec_core *core);                     /* releases nothing: the block is the API's */

/* table[i*R + j] = packed position of (min(i,j), max(i,j)) in the row-by-row upper triangle. */
void aecPairIndexInit(uint16_t *table, int R);
}
