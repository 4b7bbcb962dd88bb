// aec/aec_rmatrix.h: the reference side of the echo canceller. Per frame of frameShift (S)
// samples it pre-emphasises the refChan (R) references (full scale 1.0), keeps their last
// taps + 1 overlap-save spectra (N = 2*S points, K = S + 1 bins), estimates per bin the R x R
// Hermitian inter-reference correlation matrix, regularises it and inverts it (in double when
// R > 1). The per-bin matrices are kept entry by entry: Q = R(R+1)/2 planes of K complex, the
// packed entry q of bin k at [q*K + k], so the per-bin loops run over contiguous bins. Record
// and buffers live in the caller's locator regions (state local, transform blocks share) for
// the instance's life; one thread at a time; creation returns null on failure.
#pragma once
#include <stdint.h>

#include <kissfft/kiss_fftr.h>

#include "aec/aec_cfg.h"
#include "aec/aec_mem.h"

extern "C" {

/* Position q of the entry (i, j), i <= j, of an R x R matrix packed row by row:
   sum_{m<i} (R - m) + (j - i). */
static inline constexpr uint32_t aecPackedAt(uint32_t R, uint32_t i, uint32_t j) { return i * R - i * (i - 1) / 2 + (j - i); }

/* Working set of aecRMatrixInvProc: AEC_RMATRIX_INV_MATS R x R double matrices, row-major, in
   this order: A, B, A^-1, B*A^-1, B*A^-1*B, F, F^-1, A^-1*B, A^-1*B*F^-1, L, U, L^-1, U^-1. The
   products B*A^-1*B and A^-1*B*F^-1 are summed straight into F and the result, so their two
   slots stay unused. */
enum { AEC_RMATRIX_INV_MATS = 13 };
/* Bytes of that working set for R references (64-bit, so that a size check sees no wrap). */
static inline uint64_t aecRMatrixWorkBytes(uint64_t R) { return AEC_RMATRIX_INV_MATS * sizeof(double) * R * R; }

typedef struct aec_rmatrix_inv {
  uint16_t R;                 /* matrix order */
  uint16_t matBytes;          /* bytes per R x R double matrix: R*R*8 */
  uint16_t RR;                /* R*R */
  const uint16_t *pairIndex;  /* R x R packed positions of (min(i,j), max(i,j)) */
  double *mat[AEC_RMATRIX_INV_MATS];
} aec_rmatrix_inv;

/* Fields the core and the adaptive filters read directly: refActive (this frame's reference
   activity, 1 whenever refVadFlag is 0), invValid (1 when every bin's inverse of the last
   Inverse succeeded), frameCount (advanced by the driver), X (history: X[t][r] is the spectrum
   of reference r from t frames ago after Shift, K bins used, 64-byte aligned when frameShift is
   8 or more), Rinv (packed inverse, entry q of bin k at Rinv[q*K + k]), invFresh and Z.
   With RinvInterval F > 1 and several references, Regularize and Inverse recompute the inverse
   on every F-th adapting frame only (invFresh 1; and on the frame after a failed inverse, and the
   first after creation or reset); on the others (invFresh 0) they leave Rreg, Rinv and invValid
   as they are, and scale[k] is the fresh regularised matrix's trace over this frame's, by which
   the filters multiply their error spectrum (1 on fresh frames). Z then keeps the references' factor Z[t][i] = sum_j Pinv(i,j) conj(X[t][j]) of every
   partition (K real parts, then K imaginary parts, per reference), shifted with the history:
   the filters' update forms all T slots on a fresh frame and slot 0 alone on the others, so
   every Shift must be followed by an update before the next one (the core's order).
   With RinvHistory (two to four references; history 1) Z is kept the same way, but every update
   forms slots 0 .. F-1 alone (F = historyFrom), on fresh frames too: each block's factor
   Z[t][i] = d_i(t') [Pinv(t') conj(X[t])]_i has the inverse of the frame t' its block was at
   partition F-1 in, times the diagonal d_i(t') of the regularised matrix it inverted (diagFresh);
   the filters multiply it by 1 / d_i of this frame's (diagInv) as they step. All slots start at
   zero (creation, Reset), and a frame whose Inverse fails zeroes slot F-1, since no update follows
   it. With RinvInterval as well, that
   inverse and its diagonal are the last fresh ones, and scale is not applied. Else Z is null. */
typedef struct aec_rmatrix {
  int32_t frameCount;
  uint8_t refActive;
  uint8_t invValid;
  uint16_t onCount;          /* reference detector: active-looking frames while inactive */
  uint16_t offCount;         /* reference detector: inactive-looking frames while active */
  aec_rmatrix_inv inv;       /* used only when R > 1 */
  float *preState;           /* R: last scaled sample of each reference */
  float **prev;              /* R x S: each reference's pre-emphasised samples of the last frame */
  float *spare;              /* R x S: made, never read */
  float *vadU;               /* S: sum over references of |sample| (reference detector) */
  kiss_fft_cpx ***X;         /* taps + 1 slots x R spectra of N complex */
  kiss_fft_cpx *Rxx;         /* R(R+1)/2 planes of K: packed correlation estimate */
  kiss_fft_cpx *Rreg;        /* R(R+1)/2 planes of K: regularised estimate */
  kiss_fft_cpx *Rinv;        /* R(R+1)/2 planes of K: inverse */
  float *RinvSplit;          /* R > 1: Rinv in blocks of four bins (the last partly used), per block
                                the entries (i, j), i <= j, row by row, each its 4 real parts then
                                its 4 imaginary parts; written and read by the filters' step; else
                                null */
  float *regWork;            /* R > 1: 2 x K, Regularize's loading and trace per bin, else null */
  kiss_fft_cpx ***Z;         /* taps slots x R factors of K complex (RinvInterval), else null */
  float *traceFresh;         /* K: trace of the last fresh regularised matrix (with Z) */
  float *scale;              /* K: traceFresh over this frame's trace (with Z) */
  float *diagFresh;          /* R x K (RinvHistory): the diagonal of the last fresh regularised
                                matrix, reference i's K bins at [i*K], else null */
  float *diagInv;            /* R x K (RinvHistory): 1 / this frame's diagonal, else null */
  uint16_t invPhase;         /* adapting frames since the last fresh inverse, modulo RinvInterval */
  uint8_t invFresh;          /* 1 when this frame's Regularize and Inverse recompute the inverse */
  uint8_t history;           /* 1 with RinvHistory and two to four references */
  uint16_t historyFrom;      /* with history: the partitions 0 .. historyFrom-1 form their factor
                                on every update, historyFrom-1 into its slot (RinvHistoryFrom,
                                1 to taps); else 1 */
  float **blk;               /* R x N (share): [previous frame, current frame] per reference */
  double *work;              /* aecRMatrixWorkBytes(R) bytes when R > 1, else null */
  aec_fft_pair *fft;
  aec_cfg *cfg;
} aec_rmatrix;

uint32_t AEC_RMATRIX_LocMemSizeGet(const aec_cfg *cfg);    /* local bytes of one matrix object */
uint32_t AEC_RMATRIX_ShareMemSizeGet(const aec_cfg *cfg);  /* share bytes: R blocks of N floats */
aec_rmatrix *AEC_RMATRIX_New(aec_cfg *cfg, aec_mem_locator *loc);  /* null, banner and "fail" line on failure */
void AEC_RMATRIX_Update(aec_rmatrix *m, const float *refs);  /* refs: R blocks of S unscaled samples */
void AEC_RMATRIX_Regularize(aec_rmatrix *m, const float *P); /* P: K bins of channel 0's error power */
void AEC_RMATRIX_Shift(aec_rmatrix *m);                      /* history slot T becomes slot 0 */
/* Sets invValid. With several references a bin whose smallest eigenvalue is shown to exceed
   1e-6 (the inverse's trace, an upper bound of 1/lambda_min, below 1e6) is inverted directly in
   complex double arithmetic; the others go through aecRMatrixInvProc. Both agree to float
   rounding where the direct form applies, since none of aecRMatrixInvProc's pivots can then
   come near its 1e-7 limit (each is at least lambda_min). */
void AEC_RMATRIX_Inverse(aec_rmatrix *m);
/* Inverse of the packed Hermitian R x R matrix H into out, in double through the descriptor's
   work area; 0, or -1 after "Matrix inverse ++++" when a pivot is within 1e-7 of zero. */
int aecRMatrixInvProc(const kiss_fft_cpx *H, kiss_fft_cpx *out, aec_rmatrix_inv *desc);
void AEC_RMATRIX_Reset(aec_rmatrix *m);
}
