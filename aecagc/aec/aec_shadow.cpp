// Background filter of the two-filter canceller: a fast second filter whose partitions the
// foreground takes when it cancels more.
#include "aec/aec_shadow.h"

#include <math.h>
#include <string.h>

int aecShadowOn(const aec_cfg *cfg) { return cfg->shadowMiu > 0.0f && cfg->refChan == 1; }

uint32_t AEC_SHADOW_LocMemSizeGet(const aec_cfg *cfg) {
  return mem_align8(sizeof(aec_shadow)) + mem_align8(cfg->bins * static_cast<uint32_t>(sizeof(kiss_fft_cpx))) +
         AEC_AFILTER_LocMemSizeGet(cfg);
}

aec_shadow *AEC_SHADOW_New(const aec_cfg *cfg, aec_rmatrix *rm, aec_mem_locator *loc) {
  aec_shadow *s = static_cast<aec_shadow *>(aec_memLocatorGet(loc, sizeof(aec_shadow), 1));
  if (s == nullptr) return nullptr;
  memset(s, 0, sizeof *s);
  s->cfg = *cfg;
  s->cfg.miu = cfg->shadowMiu;
  const float frames = cfg->shadowTau * static_cast<float>(cfg->fs) / static_cast<float>(cfg->frameShift);
  s->alpha = frames > 0.0f ? expf(-1.0f / frames) : 0.0f;
  s->Emu = static_cast<kiss_fft_cpx *>(
      aec_memLocatorGet(loc, cfg->bins * static_cast<uint32_t>(sizeof(kiss_fft_cpx)), 1));
  if (s->Emu == nullptr) return nullptr;
  aec_memLocatorShMemReset(loc);
  s->bg = AEC_AFILTER_New(-1, &s->cfg, rm, loc);
  return s->bg != nullptr ? s : nullptr;
}

void AEC_SHADOW_Reset(aec_shadow *s) {
  AEC_AFILTER_Reset(s->bg);
  s->fgPower = 0.0f;
  s->bgPower = 0.0f;
}

void AEC_SHADOW_Proc(aec_shadow *s, const aec_afilter *fg, const float *x) {
  s->bg->adapt = fg->adapt;
  AEC_AFILTER_Proc(s->bg, x);
}

static float energy(const float *e, uint32_t n) {
  float p = 0.0f;
  for (uint32_t i = 0; i < n; i++) p += e[i] * e[i];
  return p;
}

static void copyPartitions(const aec_afilter *from, aec_afilter *to) {
  const aec_cfg *cfg = from->cfg;
  for (uint32_t t = 0; t < cfg->taps; t++) memcpy(to->W[t][0], from->W[t][0], cfg->bins * sizeof(kiss_fft_cpx));
}

void AEC_SHADOW_Adapt(aec_shadow *s, aec_afilter *fg) {
  aec_afilter *bg = s->bg;
  const uint32_t S = s->cfg.frameShift;
  // The background's step is normalised by the reference power alone: the regularisation
  // Rreg = Rxx + max(errPowerGain P_E, deltaMax) exp(-Rxx) of the shared inverse loses its error
  // term, D = Rxx + deltaMax exp(-Rxx), folded into the error as E Rreg / D (one reference: Rxx
  // and Rreg are real). That term holds the foreground's step down in double talk, and at a cold
  // start or after a path change, where the error is all echo; a background that double talk
  // throws off is never handed over.
  const aec_rmatrix *rm = bg->rm;
  const float dMax = s->cfg.deltaMax;
  for (uint32_t k = 0; k < s->cfg.bins; k++) {
    const float x = rm->Rxx[k].r, D = x + dMax * expf(-x), g = D > 0.0f ? rm->Rreg[k].r / D : 0.0f;
    s->Emu[k].r = g * bg->E[k].r;
    s->Emu[k].i = g * bg->E[k].i;
  }
  bg->Ep = s->Emu;
  AEC_AFILTER_Update(bg);
  AEC_AFILTER_Constrain(bg);
  // Error energies of this frame's outputs (before either step), smoothed over adapting frames:
  // P <- a P + (1 - a) sum_n e[n]^2.
  const float a = s->alpha;
  s->fgPower = a * s->fgPower + (1.0f - a) * energy(fg->err, S);
  s->bgPower = a * s->bgPower + (1.0f - a) * energy(bg->err, S);
  // Hand-over: the filter whose error energy lies below shadowRatio times the other's models the
  // echo path better; both filters then hold its partitions (after this frame's steps) and the
  // comparison restarts from equal energies.
  const float r = s->cfg.shadowRatio;
  if (s->bgPower < r * s->fgPower) {
    copyPartitions(bg, fg);
    s->fgPower = s->bgPower;
  } else if (s->fgPower < r * s->bgPower) {
    copyPartitions(fg, bg);
    s->bgPower = s->fgPower;
  }
}
