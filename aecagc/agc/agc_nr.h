// agc/agc_nr.h: single-channel noise reducer of one gain-controller channel, on the K = N/2 + 1
// bins of a frame spectrum (interleaved re, im floats). Noise power by minima-controlled
// recursive averaging (Cohen and Berdugo, "Noise estimation by minima controlled recursive
// averaging"), a priori SNR by the decision-directed rule and the beta = 0.5 order MMSE
// spectral-amplitude gain (You, Koh and Rahardja), with floors on the SNR and the gain.
// The state lives in NR_MemSizeGet bytes at the caller's 8-byte aligned cursor and owns nothing;
// one thread at a time; NR_New returns null (with the error banner) when the cursor holds null.
#pragma once
#include <stddef.h>
#include <stdint.h>

extern "C" {

typedef struct AgcNr {
  uint32_t F;          /* frame size */
  uint32_t fs;         /* sampling rate, Hz */
  uint32_t L;          /* frames per minimum-search period (agc_L) */
  uint32_t delta;      /* speech-presence threshold on S / Smin */
  float alpha;         /* decision-directed weight of the instantaneous term */
  float alphaS;        /* power smoothing */
  float alphaD;        /* noise smoothing */
  float alphaP;        /* presence smoothing */
  float xiMin;         /* a priori SNR floor, 10^-2.5 */
  float gMin;          /* gain floor, 10^-1.2 */
  uint8_t init;        /* 1 once the first frame has seeded the estimates */
  uint32_t K;          /* bins */
  uint32_t count;      /* frames processed, the first is 1 */
  float *X;            /* K complex: output spectrum */
  float *p;            /* K: speech-presence probability */
  float *Xprev;        /* K: |X|^2 of the last output */
  float *lambda;       /* K: noise power */
  float *S;            /* K: smoothed power */
  float *Smin;         /* K: running minimum of S */
  float *Stmp;         /* K: minimum of S in the current period */
  float *P;            /* K: |Y|^2, then the gain pass's working values */
} AgcNr;

size_t NR_MemSizeGet(uint32_t F);                             /* bytes of the state; 0 if F < 1 */
AgcNr *NR_New(uint32_t F, uint32_t fs, uint32_t L, void **cursor); /* places and advances, or null */
void NR_Proc(AgcNr *nr, const float *Y);                      /* Y: K complex bins -> nr->X */
void NR_Delete(AgcNr *nr);                                    /* nothing to release; accepts null */
}
