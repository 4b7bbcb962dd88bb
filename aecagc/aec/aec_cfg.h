// aec/aec_cfg.h: the echo canceller's configuration record. Filled once per instance at creation
// from the text entry "./aec.cfg.r" of the resource archive over built-in defaults, then read-only
// except miu, which every frame after the first sets to miuTrack. The record lives in the instance
// block; the transform set-ups it points to are allocated by the API and freed by AEC_API_Delete.
// Loading never fails visibly: an unusable archive, entry or text keeps the defaults.
#pragma once
#include <stdint.h>

#include "dsp/dsp_fft.h"

extern "C" {

/* Forward and inverse real transforms of fftSize points, both unscaled; with two or more
   references also the complex ones of fftSize points the paired gradient constraint uses (else
   null, and each reference is constrained on its own). */
typedef struct aec_fft_pair {
  DspFft *fwd;
  DspFft *inv;
  DspCfft *cfwd;
  DspCfft *cinv;
} aec_fft_pair;

/* Fields in the order of the configuration table; each is named as its key. */
typedef struct aec_cfg {
  uint32_t voipMask;      /* switch: bit c gives microphone c the voice-call chain */
  uint8_t aecPostFlag;    /* switch: residual-echo post-filter on the callback output */
  uint8_t preemphFlag;    /* switch: pre-emphasis of inputs, de-emphasis of outputs */
  uint8_t refVadFlag;     /* switch: reference activity gates correlation update and adaptation */
  uint8_t nrFlag;         /* switch: voice-call post-filters run the noise reducer */
  uint8_t hdr;            /* input: 1 = 3-byte samples, 0 = 16-bit */
  uint16_t fs;            /* input: Hz, used only to convert the two time constants */
  uint16_t wavChan;       /* input: channels per interleaved sample frame */
  uint16_t micChan;       /* input: microphones are channels 0 .. micChan-1 */
  uint16_t refChan;       /* input: references are the last refChan channels; 0 = pass-through */
  uint16_t taps;          /* config: frames of reference history per adaptive filter */
  uint16_t frameShift;    /* config: samples per channel per frame */
  float preemph;          /* config: a in y[n] = x[n] - a*x[n-1] */
  float RxxLembda;        /* config: s, time constant of the reference correlation smoothing */
  float deltaMax;         /* config: lower bound of the single-reference regularisation */
  float miu;              /* config: step size of the first frame; 0.03 afterwards */
  float errPowerGain;     /* config: factor on the error power in the regularisation */
  float RxxDiagFactor;    /* config: stored, not used by the processing */
  float eeCohenLambda;    /* config: s, time constant of the post-filter's error power smoothing */
  float leakFactor;       /* config: residual-echo over-estimation in the post-filter */
  float residualEchoFloor;/* config: power floor of the residual-echo estimate */
  float gamma;            /* config: instantaneous weight of the post-filter's a-priori SNR */
  float priorMin;         /* config: lower bound of the post-filter's a-priori SNR */
  float outGain;          /* config: linear gain on the post-filter output */
  uint16_t nrMcraL;       /* nr_config: frames per minimum-tracking window */
  float nrMcraAs;         /* nr_config: smoothing of the noisy power */
  float nrMcraAd;         /* nr_config: base smoothing of the noise estimate */
  float nrMcraAp;         /* nr_config: smoothing of the speech presence probability */
  float nrMcraDelta;      /* nr_config: power-to-minimum ratio threshold of speech presence */
  float nrGamma;          /* nr_config: instantaneous weight of the a-priori SNR */
  float nrPriorMin;       /* nr_config: lower bound of the a-priori SNR */
  float nrGainFloor;      /* nr_config: lower bound of the gain */
  uint16_t farendVadSil2Spe;  /* farend_vad_config: frames to turn the far-end flag on */
  uint16_t farendVadSpe2Sil;  /* farend_vad_config: frames to turn it off without near-end activity */
  uint16_t farendVadBinStart; /* farend_vad_config: first bin of the band, inclusive */
  uint16_t farendVadBinEnd;   /* farend_vad_config: last bin of the band, inclusive */
  float farendVadEstPowerThresh;
  float farendVadErrPowerRefThresh;
  float farendVadErrPowerNoRefThresh;
  float farendVadErleRefThresh;   /* dB */
  float farendVadErleNoRefThresh; /* dB */
  uint16_t refVadSil2Spe; /* ref_vad_config: frames to turn reference activity on */
  uint16_t refVadSpe2Sil; /* ref_vad_config: frames to turn it off */
  float refVadAmTh;       /* ref_vad_config: amplitude-spread threshold, full scale 1.0 */
  uint16_t fftSize;       /* derived: 2 * frameShift */
  uint16_t bins;          /* derived: frameShift + 1 */
  uint16_t fftSize2;      /* derived: 2 * frameShift; 1/N of the inverse transforms uses this copy */
  uint16_t *pairIndex;    /* derived: refChan x refChan packed positions, set by AEC_New */
  const float *window;    /* derived: fftSize-point analysis/synthesis window */
  aec_fft_pair *fft;      /* derived: transform set-ups of fftSize points */
  float RxxLambdaFrame;     /* derived: lambda = 1 - frameShift/(fs*RxxLembda), per frame */
  float eeCohenLambdaFrame; /* derived: beta = 1 - frameShift/(fs*eeCohenLambda), per frame */
  /* Extensions; each absent key keeps the computation without it. */
  float miuTrack;         /* config: step size of every frame after the first (0.03) */
  uint8_t miuPartNorm;    /* config: 1 divides the step by taps (aec_stepctl.h) (0) */
  uint8_t dtGuard;        /* config: 1 scales the step per bin by the double-talk-robust learning rate (0) */
  float dtWarmup;         /* config: s of adaptation at the plain step before the guard acts (1.0) */
  float dtHold;           /* config: s, time constant of the guard's leakage when it rises (2.0) */
  uint8_t resSupp;        /* config: 1 adds a residual-echo suppressor per microphone, read by its post-filters (aec_res.h) (0) */
  uint16_t resTaps;       /* config: frames of reference-power history of the suppressor; 0: taps (0) */
  float resStep;          /* config: step of the suppressor's power-transfer tracking (0.2) */
  float resCoh;           /* config: microphone/echo-estimate coherence above which a bin tracks (0.6) */
  float resCohTau;        /* config: s, time constant of the coherence's spectra (0.05) */
  float resOver;          /* config: overdrive of the residual echo in the suppression gain (1.0) */
  float resOverFar;       /* config: the overdrive while the echo explains resFar of the microphone (4.0) */
  float resFar;           /* config: echo share of the microphone power of a far-end-only frame (0.8) */
  float resFloor;         /* config: lowest suppression gain, linear (0.01: -40 dB) */
  float resGate;          /* config: echo share of the last frame above which the suppressor tracks (0) */
  float resFarMic;        /* config: echo-estimate share of the microphone power of a far-end-only frame (0) */
  float resFarGain;       /* config: highest gain of a far-end-only frame, linear (1.0) */
  float resComfort;       /* config: comfort noise where the suppressor gates, linear amplitude of the
                             background's estimate; 0: none (0) */
  uint16_t constrainParts;/* config: partitions of every filter the gradient constraint takes per adapting frame,
                             in round robin (aec_afilter.h); 0 or taps and more: all (0) */
  uint8_t RxxStartup;     /* config: 1 starts a single reference's correlation estimate at zero
                             instead of the identity (aec_rmatrix.cpp) (0) */
  float resStartup;       /* config: factor on the suppressor's tracking step at its start, falling
                             linearly to 1 over resStartupTime of far-end activity (aec_res.h); 1 or
                             less: none (1) */
  float resStartupTime;   /* config: s of far-end activity over which that factor falls to 1 (3.2) */
  float resJump;          /* config: ratio of the error-to-echo-estimate power over its lower envelope
                             above which a frame is not far-end-only (aec_res.h); 0: no such test (0) */
  float resJumpRise;      /* config: dB per second that envelope rises at most (3) */
  float resJumpFar;       /* config: microphone/echo-estimate coherence share from which a frame stays
                             far-end-only whatever that test says; above 1: none (2) */
  float resHold;          /* config: s of far-end activity after a silence of the reference detector
                             before the suppressor tracks (aec_res.h); 0: none (0) */
  uint16_t RinvInterval;  /* config: with several references, adapting frames per inverse of the
                             correlation matrix, the references' factor of older partitions kept
                             in between (aec_rmatrix.h); 0 or 1: every frame; one reference: not
                             read (0) */
  uint8_t RinvSingle;     /* config: 1 inverts four references' matrix in single precision, four
                             bins at a time, where the bin is certified with margin, else in
                             double as with 0 (aec_rmatrix.h); other counts: not read (0) */
  uint8_t RinvHistory;    /* config: with two to four references, 1 steps every partition with the
                             decorrelated reference formed once, with the inverse of the frame its
                             block arrived in, and kept with the history (aec_rmatrix.h), instead of
                             with this frame's inverse; other counts: not read (0) */
  uint16_t RinvHistoryFrom; /* config: with RinvHistory, partitions 0 .. F-1 step with this frame's
                             inverse, and the factor partition F-1 forms is kept for the older
                             ones (aec_rmatrix.h); 0 or 1: only the newest forms its factor (1);
                             more than taps: taps */
  float shadowMiu;        /* config: step of a background filter per microphone whose partitions the
                             foreground takes when it cancels more (aec_shadow.h); 0: none; several
                             references: not read (0) */
  float shadowTau;        /* config: s, time constant of the two filters' error energies compared (0.1) */
  float shadowRatio;      /* config: error-energy ratio below which one filter hands its partitions
                             to the other (0.5) */
  float resCalFar;        /* config: share of the error power the calibrated prediction of the suppressor
                             explains from which a frame the near-end guard flags stays far-end-only
                             (aec_res.h); 0: no such test (0) */
  float resCalTau;        /* config: s, time constant of that calibration's regression (1.0) */
  float resCalNear;       /* config: with resCalFar, the calibrated share below which resJumpFar releases
                             no flagged frame (aec_res.h); 0: it releases as without it (0) */
  uint16_t pfNearCoh;     /* config: power of the error/echo coherence in the post-filter's residual
                             estimate in frames the suppressor's near-end guard flags (aec_pfilter.h);
                             0 or 1: the coherence itself, as in every other frame (0) */
  float resJumpErr;       /* config: share of the error power coherent with the echo estimate from which a
                             frame the near-end guard flags stays far-end-only (aec_res.h; with resCalFar
                             only from a calibrated share of resCalNear); 0: no such test (0) */
  float resCohClear;      /* config: microphone/echo-estimate coherence above which a bin tracks in frames the
                             suppressor's near-end guard leaves far-end-only, resCoh staying that of the
                             frames it flags (aec_res.h); 0: resCoh in every frame (0) */
  float resCohClearTime;  /* config: s of far-end activity after creation or reset during which resCohClear
                             applies (aec_res.h); 0: all the time (0) */
  float resFarStart;      /* config: share of the error the predicted residual explains from which a frame is
                             far-end-only during the first resFarStartTime of far-end activity after
                             creation or reset, where below resFar (aec_res.h); 0: resFar throughout (0) */
  float resFarStartTime;  /* config: s of far-end activity during which resFarStart applies (2) */
  float resRearm;         /* config: dB by which the near-end guard's envelope of the filter's residual rises
                             above its slower envelope from which resFarStart and resCohClear apply again
                             for their times, as after a reset (aec_res.h); needs resJump; 0: never (0) */
  float resCohFrame;      /* derived: exp(-frameShift / (fs * resCohTau)), per frame */
  float resCalFrame;      /* derived: exp(-frameShift / (fs * resCalTau)), per frame */
} aec_cfg;

void aecCfgDefaultInit(aec_cfg *cfg);                 /* every field to its built-in default */
int aecCfgLoad(aec_cfg *cfg, const char *archive);     /* 0 when "./aec.cfg.r" was read and applied */
void aecCfgSizeDerive(aec_cfg *cfg);                   /* fftSize, bins, fftSize2 from frameShift */
void aecCfgDerive(aec_cfg *cfg);  /* sizes, the two smoothing factors and the window; not the set-ups */
/* 0 when the configuration can run without reading or writing out of bounds; otherwise logs
   "%s [%d] params error" with fn and the number of the failing check and returns -1. */
int aecCfgCheck(const aec_cfg *cfg, const char *fn);
}
