// aec/aec_afilter.h: one microphone's partitioned-block frequency-domain adaptive filter
// (overlap-save, N = 2*frameShift points, K = frameShift + 1 bins, taps partitions of frameShift
// samples per reference). Proc estimates the echo from the correlation matrix's reference history
// and subtracts it (full scale 1.0); Update takes a gradient step normalised per bin by the inverse
// correlation matrix; Constrain keeps every partition a frameShift-sample response (every frame,
// or in turns with constrainParts; with two or more references two references' partitions at a
// time, through one complex transform each way). Memory comes
// from the caller's locator (state local, scratch share) for the instance's life; one thread at
// a time; creation returns null on failure.
#pragma once
#include <stdint.h>

#include <kissfft/kiss_fftr.h>

#include "aec/aec_cfg.h"
#include "aec/aec_mem.h"
#include "aec/aec_rmatrix.h"

extern "C" {

/* Fields the core and the other sub-objects use directly (S = frameShift):
   adapt     set by the driver before Proc: 1 filter and adapt, 0 pass the microphone through;
   frameCount advanced by the driver;
   powerR    read slot of the error-power exchange, flipped by the driver;
   power     two slots of N floats (slot i at power + i*N, K used): channel 0's |E[k]|^2;
   d         S scaled, pre-emphasised microphone samples (far-end detector input);
   echo      echo buffer, first S floats: this frame's echo estimate y (post-filter input);
   err       S error samples e (post-filter input; de-emphasised in place by the first
             DataPop of a frame, see popped). */
typedef struct aec_afilter {
  int32_t frameCount;
  int32_t channel;
  uint8_t adapt;
  uint16_t powerW;       /* write slot, flipped by Proc on channel 0 */
  uint16_t powerR;
  float preState;        /* last scaled microphone sample of the previous frame */
  float deState;         /* last de-emphasised output sample */
  float *d;              /* S */
  float *echo;           /* N */
  float *errBlock;       /* N: S zeros, then e */
  float *err;            /* errBlock + S */
  float *power;          /* 2 * N */
  kiss_fft_cpx *Ep;      /* points to E, the error spectrum */
  kiss_fft_cpx *E;       /* 2 * N complex: the error spectrum in the first K; with two to four
                            references the 2K floats from E + K hold the error a step multiplies
                            by (mu E; split, K real parts then K imaginary parts, on x86-64, else
                            interleaved), formed where the step starts */
  kiss_fft_cpx *Y;       /* N complex, K used */
  kiss_fft_cpx ***W;     /* taps x R partitions of N complex, K used; E, Y and every partition
                            start at a 64-byte boundary of their allocation when S >= 8 */
  float *wTime;          /* N floats (share) at the first 64-byte boundary of an N-complex
                            buffer: a partition in the time domain during the constraint. With
                            two or more references the second half of the paired constraint's
                            4N floats instead: wTime - 2N its packed spectrum, wTime its pair of
                            responses */
  kiss_fft_cpx **G;      /* R pointers to K complex (share): Z = Pinv * conj(X) per reference,
                            K real parts then K imaginary parts */
  aec_fft_pair *fft;
  aec_cfg *cfg;
  aec_rmatrix *rm;
  uint8_t popped;        /* 1 once this frame's error samples have been de-emphasised */
  uint16_t conNext;      /* first partition of the next partial constraint (constrainParts) */
  uint8_t echoReady;     /* 1 when AEC_AFILTER_EchoAll has formed Y for the next Proc */
  uint8_t echoNext;      /* 1 when AEC_AFILTER_AdaptAll has summed partitions 1 .. taps-1 of the
                            next adapting frame's Y, which EchoAll completes */
} aec_afilter;

uint32_t AEC_AFILTER_LocMemSizeGet(const aec_cfg *cfg);    /* local bytes of one filter */
uint32_t AEC_AFILTER_ShareMemSizeGet(const aec_cfg *cfg);  /* its share bytes */
aec_afilter *AEC_AFILTER_New(int c, aec_cfg *cfg, aec_rmatrix *rm, aec_mem_locator *loc);  /* null on failure */
void AEC_AFILTER_Proc(aec_afilter *f, const float *x);  /* x: S unscaled microphone samples */
/* The echo spectra Y of count (>= 2) adapting filters of one correlation matrix at once, each
   partition's reference spectra loaded once for all of them; each filter's next Proc takes its Y
   as formed (bit for bit what Proc forms). Before the Procs of a frame, after the matrix's Shift;
   one filter: nothing done. When the last AdaptAll of all count filters (any count, three or
   four references) left partial sums (echoNext), it adds partition 0 to them instead: the same sum
   in another order, equal to float rounding. */
void AEC_AFILTER_EchoAll(aec_afilter *const *fs, int count);
void AEC_AFILTER_Update(aec_afilter *f);     /* only when adapting with a valid inverse */
/* Update and Constrain for count filters of one correlation matrix (all microphones of a
   frame): partition by partition, the references' share of the multi-reference gradient formed
   once for all filters, and each updated partition constrained while it is still in cache.
   Gives bit for bit what AEC_AFILTER_Update then AEC_AFILTER_Constrain give on each filter.
   With three or four references it also sums the next frame's echo spectrum into Y (echoNext).
   Uses fs[0]'s share scratch. */
void AEC_AFILTER_AdaptAll(aec_afilter *const *fs, int count);
/* After Update. With constrainParts C (0 < C < taps T) only C partitions are constrained per
   call, in round robin from conNext, which advances by C (the alternating constraint); AdaptAll
   takes the same partitions. */
void AEC_AFILTER_Constrain(aec_afilter *f);
/* S PCM samples (16-bit or 3-byte) of the error, de-emphasised once per frame: a second call
   for the same frame gives the same samples. */
void AEC_AFILTER_DataPop(aec_afilter *f, uint8_t *out);
void AEC_AFILTER_Reset(aec_afilter *f);
}
