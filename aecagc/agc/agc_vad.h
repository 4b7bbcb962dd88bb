// agc/agc_vad.h: the DNN voice activity detector of one gain-controller channel. Per frame of F
// clipped samples in [-1, 1] it computes the log mel energies (natural log) of the pre-emphasised,
// Hamming-windowed block of the previous and the current frame, stacks those of the last
// 2 vadContext + 1 frames (D = m (2 vadContext + 1) values, oldest frame first), normalises them
// and runs a 32-32-2 sigmoid network with a softmax; prob is the speech class's probability.
// The state lives in VAD_MemSizeGet bytes at an 8-byte aligned cursor owned by the caller; the
// Hamming window (2F points) and the transform (N points) are borrowed and must outlive it.
// One thread at a time (the transform holds working memory). Creation returns null on failure.
//
// Feature extraction alone (for example to train the network on the exact features the
// detector sees): VAD_FeatureNew with the window from agcHammingNew(2F) and the transform from
// agcFftNew(agcFftSizeGet(F)), then VAD_FeatureProc per frame; afterwards stack[0 .. D - 1] holds
// the frame's stacked, un-normalised input vector. The network input is
// x[i] = scale[i] ((stack[i] + offset[i]) + featureBiasAmp).
#pragma once
#include <stddef.h>
#include <stdint.h>

#include "agc/agc_fft.h"

extern "C" {

#define AGC_VAD_HIDDEN 32  /* units of each hidden layer */
#define AGC_VAD_OUT 2      /* network outputs: 0 non-speech, 1 speech */

/* The detector's eight weight entries in an archive, in the order of AgcVad.W then offset and
   scale: little-endian float32 arrays of fixed + perInput * D values for input width D. The
   one list every writer and reader of weights (trainer, stand-ins, fixtures) goes by. */
typedef struct AgcVadWeight {
  const char *entry;  /* archive entry name; the file name is entry + 2 */
  uint32_t fixed;     /* values independent of D */
  uint32_t perInput;  /* values per unit of D */
} AgcVadWeight;
enum { AGC_VAD_WEIGHTS = 8 };
static const AgcVadWeight agcVadWeights[AGC_VAD_WEIGHTS] = {
    {"./DNN_w0.bin", 0, AGC_VAD_HIDDEN},                  /* W0: 32 x D, row j = unit j */
    {"./DNN_w1.bin", AGC_VAD_HIDDEN * AGC_VAD_HIDDEN, 0}, /* W1: 32 x 32 */
    {"./DNN_w2.bin", AGC_VAD_OUT * AGC_VAD_HIDDEN, 0},    /* W2: 2 x 32 */
    {"./DNN_b0.bin", AGC_VAD_HIDDEN, 0},
    {"./DNN_b1.bin", AGC_VAD_HIDDEN, 0},
    {"./DNN_b2.bin", AGC_VAD_OUT, 0},
    {"./Bias.bin", 0, 1},                                 /* offset[D] */
    {"./Vars.bin", 0, 1},                                 /* scale[D] */
};
static inline uint32_t agcVadWeightLen(const AgcVadWeight *w, uint32_t D) { return w->fixed + w->perInput * D; }

typedef struct AgcVad {
  uint32_t blockLen;       /* 2F */
  uint32_t m;              /* mel bands */
  uint32_t D;              /* network input width m (2 vadContext + 1) */
  int32_t featureBiasAmp;  /* added to every feature before scaling */
  float preemph;           /* pre-emphasis coefficient a */
  float freqLow;           /* Hz, lower edge of the mel axis */
  float freqUp;            /* Hz, upper edge of the mel axis */
  float prob;              /* speech probability of the last frame, 0 at creation */
  uint32_t F, N, K;        /* frame size, transform size, bins N/2 + 1 */
  float headSum;           /* sum from 0, in order, of the current frame's samples at the 16-bit
                              scale: the next block's sum over its first half */
  float *block;            /* 2F: previous and current frame of clipped samples */
  float *work;             /* 2F: scaled, mean-free block (before pre-emphasis) */
  float *stack;            /* D: log mel energies of the last 2 vadContext + 1 frames */
  float *offset;           /* D: from "./Bias.bin" */
  float *scale;            /* D: from "./Vars.bin" */
  float *x;                /* D: network input */
  float *E;                /* m: this frame's log mel energies */
  float *H;                /* m x K: mel filterbank, row f = band f */
  float *fftIn;            /* N */
  float *fftOut;           /* 2K: bins 0 .. K - 1, interleaved (re, im) */
  float *power;            /* K: |X[k]|^2 */
  float *h1;               /* 32: hidden layer 1 output */
  float *h2;               /* 32: hidden layer 2 output */
  float *W[6];             /* W0 (32 x D, row j = unit j), W1 (32 x 32), W2 (2 x 32), b0, b1, b2 */
  uint32_t *band;          /* 2m: bins [band[2f], band[2f + 1]) where row f of H is not 0 */
  const float *hamming;    /* 2F, borrowed */
  AgcFft *fft;             /* N points, borrowed */
} AgcVad;

/* Bytes of the state for frame size F, m bands and the context; 0 on bad arguments. */
size_t VAD_MemSizeGet(uint32_t F, int32_t m, int32_t vadContext);

/* Places a detector at *cursor and advances it, loads the weights from the archive at path;
   null (with the loader's message and "load DNN W fail" or "load DNN B fail") on failure. */
AgcVad *VAD_New(uint32_t F, int32_t fs, int32_t m, int32_t vadContext, int32_t featureBiasAmp,
                float preemph, float freqLow, float freqUp, const char *path,
                const float *hamming, AgcFft *fft, void **cursor);

/* As VAD_New without the archive: all weights, offsets and scales are 0. */
AgcVad *VAD_FeatureNew(uint32_t F, int32_t fs, int32_t m, int32_t vadContext, int32_t featureBiasAmp,
                       float preemph, float freqLow, float freqUp,
                       const float *hamming, AgcFft *fft, void **cursor);

/* Reads entry name of the archive at path into dst, which must hold len bytes: 0; -1 archive
   unusable, -2 entry missing, -3 entry length differs from len, -4 short read. */
int vadParamBinDataLoad(void *dst, int32_t len, const char *name, const char *path);

void VAD_FeatureProc(AgcVad *v, const float *in);  /* F clipped samples -> block, E, stack */
void VAD_NetProc(AgcVad *v);                       /* stack -> x -> network -> prob */
void VAD_Proc(AgcVad *v, const float *in);         /* VAD_FeatureProc, then VAD_NetProc */
void VAD_Reset(AgcVad *v);                         /* clears the sample block only */
void VAD_Delete(AgcVad *v);                        /* drops the borrowed references; accepts null */
}
