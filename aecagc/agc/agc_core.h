// agc/agc_core.h: one channel of the gain controller. Per frame of F raw samples it measures the
// peak level (dBFS) of the two-frame block, gets the detector's speech probability, optionally
// denoises the spectrum, moves the gain toward the dynamic range curve with attack and release
// coefficients, and resynthesises by sqrt-Hann windowed 50 % overlap-add: the output (first F
// values of syn, in [-1, 1]) is the input delayed by one frame. The configuration and its shared
// windows and transform are borrowed. One thread at a time for all channels of one configuration.
#pragma once
#include <stddef.h>
#include <stdint.h>

#include "agc/agc_api.h"
#include "agc/agc_cfg.h"
#include "agc/agc_nr.h"
#include "agc/agc_vad.h"

extern "C" {

struct AgcInst {
  uint32_t binNum;          /* K = N/2 + 1 */
  uint32_t fftSize;         /* N */
  uint32_t FS;              /* full scale: 32767 (16-bit) or 2097151 (24-bit) */
  uint32_t lowPassStart;    /* first attenuated bin */
  uint8_t refVad;           /* far-end flag */
  float level;              /* dBFS peak level of the last block */
  float vadShort;           /* short average of the speech probability */
  float vadLong;            /* long average of the speech probability */
  float cAttackBegin;       /* per-frame smoothing coefficients c = exp(-ln 9 / (fs T / N)) */
  float cAttackIn;
  float cReleaseSil;
  float cReleaseIn;
  float gainDb;             /* gain of the last frame, dB */
  float gain;               /* 10^(gainDb / 20) */
  float cReleaseRef;
  uint8_t extMem;           /* 1: placed in caller memory */
  uint32_t size;            /* bytes */
  void *memBase;            /* own block, when not extMem */
  AgcVad *vad;
  AgcNr *nr;
  float *prev;              /* F: last frame's clipped samples */
  float *ana;               /* N: windowed analysis block */
  float *overlap;           /* F: second half of the last windowed synthesis */
  float *syn;               /* N: synthesis; the first F values are the output frame */
  float *hist;              /* uiVadSmoothLongLen: speech probabilities, oldest first */
  float *Xout;              /* N complex: output spectrum, bins 0 .. N/2 used */
  float *Xin;               /* N complex: input spectrum */
  AgcCfg *cfg;
};

size_t agcInstMemSizeGet(const AgcCfg *cfg);  /* bytes of one instance with its sub-states; 0 if unusable */
}
