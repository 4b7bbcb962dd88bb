// Reference activity detector and far-end detector of the echo canceller.
#include "aec/aec_vad.h"

#include <math.h>
#include <stdio.h>
#include <string.h>

#include "dsp/dsp_window.h"

// Two detectors share only bandMean. The first compares band powers of the canceller's output, the
// microphone and the echo estimate, and turns them into a far-end flag that drops at once on
// near-end activity; Proc stores the flag and Pop reads it. Its microphone history, state and
// counters last between frames, while its spectra and power buffers are scratch refilled by each
// Proc. The second keeps its state in the reference matrix record and judges activity from how
// much the summed reference magnitudes vary within a frame.
static const char kNewName[] = "AEC_VAD_New";

uint32_t AEC_VAD_LocMemSizeGet(const aec_cfg *cfg) {
  return mem_align8(sizeof(aec_vad)) + mem_align8(cfg->frameShift * 4u) + mem_align8(64);
}

// Mirrors New's four share requests, so both must change together. For S = 64 (N = 128, K = 65)
// they are 512 + 2 * 260 + 520 = 1552 bytes before alignment.
uint32_t AEC_VAD_ShareMemSizeGet(const aec_cfg *cfg) {
  const uint32_t N = 2u * cfg->frameShift, K = cfg->frameShift + 1u;
  return mem_align8(N * 4) + 2 * mem_align8(K * 4) + mem_align8(K * sizeof(kiss_fft_cpx));
}

// Returns null so that each failing step in New is a single return; step goes to the banner only.
static aec_vad *newFail(int step) {
  mem_err_banner(kNewName, step);
  printf("%s [%d] fail\r\n", kNewName, 158);
  return nullptr;
}

aec_vad *AEC_VAD_New(int c, aec_cfg *cfg, aec_mem_locator *loc) {
  (void)c;
  if (cfg == nullptr) return newFail(127);
  const uint32_t S = cfg->frameShift, N = 2 * S, K = S + 1;
  aec_vad *v = static_cast<aec_vad *>(aec_memLocatorGet(loc, sizeof(aec_vad), 1));
  if (v == nullptr) return newFail(127);
  memset(v, 0, sizeof *v);
  v->cfg = cfg;
  v->fft = cfg->fft;
  if ((v->prev = static_cast<float *>(aec_memLocatorGet(loc, S * 4, 1))) == nullptr) return newFail(140);
  if ((v->flag = static_cast<uint8_t *>(aec_memLocatorGet(loc, 64, 1))) == nullptr) return newFail(142);
  if ((v->block = static_cast<float *>(aec_memLocatorShMemGet(loc, N * 4, 1))) == nullptr) return newFail(146);
  if ((v->Ps = static_cast<float *>(aec_memLocatorShMemGet(loc, K * 4, 1))) == nullptr) return newFail(148);
  if ((v->Pd = static_cast<float *>(aec_memLocatorShMemGet(loc, K * 4, 1))) == nullptr) return newFail(150);
  v->D = static_cast<kiss_fft_cpx *>(aec_memLocatorShMemGet(loc, K * sizeof(kiss_fft_cpx), 1));
  if (v->D == nullptr) return newFail(152);
  memset(v->prev, 0, S * 4);
  memset(v->flag, 0, 64);
  return v;
}

// mean(a, s, e) = (a[s] + ... + a[e]) / (e - s + 1), summed in ascending order; 0 for s > e.
static float bandMean(const float *a, uint32_t s, uint32_t e) {
  // Without this, s = e + 1 would divide by zero, and a larger s would wrap the unsigned count.
  if (s > e) return 0.0f;
  float sum = 0.0f;
  for (uint32_t k = s; k <= e; k++) sum += a[k];
  return sum / static_cast<float>(e - s + 1);
}

void AEC_VAD_Proc(aec_vad *v, const float *d, const kiss_fft_cpx *Shat, const float *Py) {
  const aec_cfg *cfg = v->cfg;
  const uint32_t S = cfg->frameShift, K = cfg->bins;
  const float *w = cfg->window;

  // Windowed [previous, current] microphone block, the same analysis as the post-filter's.
  aecWindowBlock(v->block, w, v->prev, d, static_cast<int>(S));
  dspFftForward(v->fft->fwd, v->block, reinterpret_cast<float *>(v->D));
  for (uint32_t k = 0; k < K; k++) {
    v->Ps[k] = Shat[k].r * Shat[k].r + Shat[k].i * Shat[k].i;
    v->Pd[k] = v->D[k].r * v->D[k].r + v->D[k].i * v->D[k].i;
  }
  // Both ends are inclusive and not clamped here, so e must stay below K.
  const uint32_t s = cfg->farendVadBinStart, e = cfg->farendVadBinEnd;
  const float mS = bandMean(v->Ps, s, e);
  const float mY = bandMean(Py, s, e);
  const float mD = bandMean(v->Pd, s, e);

  // Attenuation from microphone to output in dB: 10*log10(mD/mS), written as 10*ln(q)/ln(10).
  const float q = mD / mS;
  // mD = 100 mS gives 20 dB. With mS = 0 the quotient is infinite or NaN, and the comparisons with
  // a finite threshold below are then false, so near stays false.
  const float erle = static_cast<float>(10.0 * log(static_cast<double>(q)) / 2.302585092994046);

  const bool echo = mY > cfg->farendVadEstPowerThresh;
  bool near;
  // Near end needs both a loud output and little attenuation; the presence of echo picks which
  // pair of thresholds applies.
  if (echo)
    near = mS > cfg->farendVadErrPowerRefThresh && erle < cfg->farendVadErleRefThresh;
  else
    near = mS > cfg->farendVadErrPowerNoRefThresh && erle < cfg->farendVadErleNoRefThresh;

  // Hysteresis: near-end activity ends the far-end state at once; echo present for
  // farendVadSil2Spe frames starts it; echo absent for farendVadSpe2Sil frames ends it.
  uint8_t flag;
  if (near) {
    if (v->state == 1) {
      v->state = 0;
      v->offCount = 0;
    } else {
      // Clearing the count here means the echo frames that start the far-end state must be
      // consecutive.
      v->onCount = 0;
    }
    flag = 0;
  } else if (echo) {
    if (v->state == 0) {
      v->onCount++;
      // With farendVadSil2Spe = 3, the third echo frame in a row already reports 1.
      if (v->onCount >= cfg->farendVadSil2Spe) {
        v->state = 1;
        v->onCount = 0;
      }
    } else {
      v->offCount = 0;
    }
    flag = v->state;
  } else {
    if (v->state == 1) {
      v->offCount++;
      if (v->offCount >= cfg->farendVadSpe2Sil) {
        v->state = 0;
        v->offCount = 0;
      }
    } else {
      v->onCount = 0;
    }
    flag = v->state;
  }
  // In every branch flag equals the state after this frame's transition.
  v->flag[0] = flag;
}

// Reading does not clear the flag; before the first Proc it is 0.
void AEC_VAD_Pop(aec_vad *v, uint8_t *out) { *out = v->flag[0]; }

void AEC_VAD_Reset(aec_vad *v) { memset(v->prev, 0, v->cfg->frameShift * sizeof(float)); }

// u[n] += |x[n]|
static void sumAbs(float *__restrict u, const float *__restrict x, uint32_t S) {
  for (uint32_t n = 0; n < S; n++) u[n] += fabsf(x[n]);
}

void aecRefVadProc(aec_rmatrix *m) {
  const aec_cfg *cfg = m->cfg;
  const uint32_t R = cfg->refChan, S = cfg->frameShift;
  float *u = m->vadU;

  // u[n] = sum_r |x_r[n]|, summed over r in ascending order one reference at a time (a pass per
  // reference vectorises); spread m = mean_n |u[n] - mean(u)|. A constant signal gives 0.
  for (uint32_t n = 0; n < S; n++) u[n] = 0.0f;
  for (uint32_t r = 0; r < R; r++) sumAbs(u, m->prev[r], S);
  // For u = 1, 3, 1, 3 the mean is 2 and the spread 1.
  const float mu = bandMean(u, 0, S - 1);
  float dev = 0.0f;
  for (uint32_t n = 0; n < S; n++) dev += fabsf(u[n] - mu);
  const float spread = dev / static_cast<float>(S);

  const float th = cfg->refVadAmTh;
  if (m->refActive == 0) {
    // Strict here but inclusive in the active branch, so a spread equal to th keeps the current
    // state.
    if (spread > th) {
      m->onCount++;
      if (m->onCount >= cfg->refVadSil2Spe) {
        m->onCount = 0;
        m->refActive = 1;
      }
    } else {
      m->onCount = 0;
    }
  } else {
    if (spread >= th) {
      m->offCount = 0;
    } else {
      // One frame at or above th restarts this count, so only an unbroken quiet run of
      // refVadSpe2Sil frames ends activity.
      m->offCount++;
      if (m->offCount >= cfg->refVadSpe2Sil) {
        m->offCount = 0;
        m->refActive = 0;
      }
    }
  }
}
