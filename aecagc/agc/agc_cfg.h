// agc/agc_cfg.h: the gain controller's configuration record (its defaults come from agc_defaultCfg_init
// in agc_api.h), the loader of "./agc.cfg.r" and the values derived at creation (transform size N, the
// two analysis windows of 2F points, the real transform of N points). The record owns the two
// windows and the transform once derived; agcCfgRelease frees them. One thread at a time.
// The loader returns non-zero when the archive, the entry or its text is unusable.
#pragma once
#include <stddef.h>
#include <stdint.h>

#include "agc/agc_api.h"
#include "agc/agc_fft.h"

extern "C" {

#define AGC_BIN_PATH_LEN 128  /* archive path bytes kept in the record, terminator included */

typedef struct AgcCfg {
  int16_t nrSupport;            /* non-zero: noise reducer on, gain applied to its output */
  int8_t lowPassFilterFlag;     /* non-zero: attenuate the bins from lowPassBinStart up */
  int8_t useAecRefvadFlag;      /* non-zero: far-end flags from the reference channels */
  int8_t hdr;                   /* 1: 24-bit samples (FS 2097151), else 16-bit (FS 32767) */
  int8_t overwrite;             /* read and kept, unused */
  int8_t blocking;              /* read and kept, unused */
  int32_t frameSize;            /* F, samples per channel per frame (the hop) */
  int32_t fs;                   /* sampling rate, Hz */
  int16_t agc_L;                /* frames per minimum-search period of the noise reducer */
  int16_t wavChan;              /* channels per input sample frame */
  int16_t refNum;               /* reference-activity channels, the last ones */
  int16_t micNum;               /* microphone channels, the first ones */
  int32_t m;                    /* mel bands of the detector */
  int32_t vadContext;           /* the detector stacks 2 vadContext + 1 frames */
  int32_t featureBiasAmp;       /* integer added to every feature before scaling */
  float preemph;                /* detector pre-emphasis coefficient */
  float freqLow;                /* Hz, lower edge of the detector's mel axis */
  float freqUp;                 /* Hz, upper edge of the detector's mel axis */
  float G_low;                  /* dBFS, target level under far-end activity and below T1 */
  float ratio1;                 /* dB/dB slope of the speech curve below T2 */
  float ratio2;                 /* dB/dB slope of the speech curve from T2 up */
  float T1;                     /* dBFS, silence below it */
  float T2;                     /* dBFS, knee of the speech curve and output ceiling */
  float T2_gain;                /* dB, the curve maps T2 to T2 + T2_gain */
  uint32_t uiVadSmoothShortLen; /* frames in the short speech-probability average */
  uint32_t uiVadSmoothLongLen;  /* frames in the long average and the history */
  float fVadSmoothShortThr;     /* short average that starts a gain rise */
  float fVadSmoothLongThr;      /* long average at or above which the channel is in speech */
  float fVadThresh;             /* short average above which the speech curve applies */
  float fAttackTimeBeginVAD;    /* s, gain rise at the start of speech */
  float fAttackTimeInVAD;       /* s, gain rise in speech */
  float fReleaseTimeInVAD;      /* s, gain fall in speech */
  float fReleaseTimeSil;        /* s, gain fall outside speech */
  float ReleaseTimeRefVad;      /* s, gain fall under far-end activity */
  float lowPassBinStart;        /* fraction of the bin count where the attenuation starts */
  float lowPassCoef;            /* linear amplitude factor of the attenuated bins */
  char binPath[AGC_BIN_PATH_LEN]; /* archive the detectors read their weights from */
  int32_t binNum;               /* derived: N/2 + 1 */
  int32_t fftSize;              /* derived: N */
  AgcFft *fft;                  /* derived: real transform of N points, shared by all channels */
  float *hannSqrt;              /* derived: square-root Hann window, 2F values */
  float *hamming;               /* derived: Hamming window, 2F values */
} AgcCfg;

int agcCfgLoad(AgcCfg *cfg, const char *path);     /* 0, or non-zero: keys of "./agc.cfg.r" */
int agcCfgCheck(const AgcCfg *cfg);                /* 0, or -1 with a message: unusable values */
uint32_t agcFftSizeGet(int32_t F);                 /* N: smallest power of two >= 2F (1 if 2F <= 1) */
float *agcHannSqrtNew(uint32_t L);                 /* malloc'd sqrt-Hann window of L points, or null */
float *agcHammingNew(uint32_t L);                  /* malloc'd Hamming window of L points, or null */
/* N, bin count, windows and transform from frameSize: 0, or -1 (sqrt-Hann window), -2 (Hamming
   window), -3 (transform) when that one cannot be made; what was made stays for agcCfgRelease. */
int agcCfgDerive(AgcCfg *cfg);
void agcCfgRelease(AgcCfg *cfg);                   /* frees windows and transform; accepts null */
}
