// aec/aec_pfilter.h: residual-echo post-filter of one microphone channel. Per frame of
// S = frameShift samples (full scale 1.0) it analyses the adaptive filter's error e and echo
// estimate y over the last two frames (N = 2S point transforms, K = S + 1 bins), estimates the
// residual echo power from |Y|^2 weighted by the error/echo coherence (to the power pfNearCoh in
// frames the residual-echo suppressor's near-end guard flags), applies a decision-directed
// MMSE-style gain, and resynthesises S output samples by weighted overlap-add, then de-emphasis
// and outGain. Record and state live in the local region for the instance's life; the working
// spectra live in the share region and are valid only until another sub-object uses it. One
// thread at a time. AEC_PFILTER_New returns null (after its diagnostics) on failure.
#pragma once
#include <stdint.h>

#include "aec/aec_cfg.h"
#include "aec/aec_mem.h"
#include "aec/aec_nr.h"

extern "C" {

/* Fields in the order of the record. Sizes in floats (complex: interleaved re, im pairs). The
   far-end detector reads `synth` (the enhanced spectrum S^, first K bins) and `echoPower`
   (|Y[k]|^2) right after AEC_PFILTER_Proc; the output operations read `output`. */
typedef struct aec_pfilter {
  uint32_t frameCount;  /* incremented at the end of every frame */
  uint16_t channel;     /* microphone channel c */
  uint16_t voiceCall;   /* 1: the voice-call post-filter (index micChan + c); 0: the aecPostFlag one */
  float deemphState;    /* last de-emphasised sample, before outGain */
  float *prevError;     /* N (S used): error samples of the last frame */
  float *prevEcho;      /* N (S used): echo-estimate samples of the last frame */
  float *H;             /* K: |S^[k]|^2 of the last frame's enhanced spectrum */
  float *tail;          /* S: second half of the last frame's windowed resynthesis */
  float *See;           /* K: smoothed error power */
  float *Syy;           /* K: smoothed echo power */
  float *Sey;           /* K complex: smoothed cross spectrum conj(E)*Y */
  float *output;        /* S: this frame's output samples */
  float *errBlock;      /* share, N: windowed error block; later the inverse transform's output */
  float *echoBlock;     /* share, N: windowed echo block */
  float *resynth;       /* share, N (S used): overlap-added resynthesis Q */
  float *post;          /* share, K: posterior SNR */
  float *Gc;            /* share, K: coherence gain */
  float *A;             /* share, K: residual echo power plus floor */
  float *V;             /* share, K: |E[k]|^2 before noise reduction */
  float *echoPower;     /* share, K: |Y[k]|^2 */
  float *fftOut;        /* share, N complex: the gain pass's scratch, the Wiener gain L (K) then the
                           gain factor (K); the forward transforms write E and Y directly */
  float *E;             /* share, K complex: error spectrum (the noise reducer's output stays in nr->out) */
  float *synth;         /* share, N complex (K used): the enhanced spectrum S^, for the inverse transform */
  float *Y;             /* share, K complex: echo spectrum */
  const aec_fft_pair *fft;
  const aec_cfg *cfg;
  aec_nr *nr;           /* voice-call post-filter with nrFlag set only, else null */
  struct aec_res *res;  /* residual-echo suppressor, set by the core with resSupp, else null */
} aec_pfilter;

/* Local bytes of one post-filter, with its noise reducer when withNr is non-zero. */
uint32_t AEC_PFILTER_LocMemSizeGet(const aec_cfg *cfg, int withNr);
uint32_t AEC_PFILTER_ShareMemSizeGet(const aec_cfg *cfg);  /* scratch of one post-filter */
/* index c < micChan: the aecPostFlag post-filter of c; micChan + c: the voice-call one (with the
   noise reducer when nrFlag is set). Needs cfg->window and cfg->fft. Null on failure. */
aec_pfilter *AEC_PFILTER_New(int index, const aec_cfg *cfg, aec_mem_locator *loc);
void AEC_PFILTER_Proc(aec_pfilter *pf, const float *e, const float *y);  /* S floats each */
/* AEC_PFILTER_Proc of pf right after AEC_PFILTER_Proc of `first` on the same e and y, the two
   made from the same share base and reset together (a channel's aecPostFlag and voice-call
   post-filters): takes first's analysis (E, Y and their powers, still in the share buffers both
   use) instead of repeating its two transforms; the same result bit for bit. Runs the whole
   AEC_PFILTER_Proc when the two do not share those buffers or have not run in step. */
void aecPfilterProcAfter(aec_pfilter *pf, const aec_pfilter *first, const float *e, const float *y);
void AEC_PFILTER_DataPop(aec_pfilter *pf, uint8_t *out);  /* S PCM samples of this frame's output */
/* clears frame count, de-emphasis state, previous error and echo, tail and output; See, Syy, Sey,
   H and the noise reducer carry on */
void AEC_PFILTER_Reset(aec_pfilter *pf);
}
