// Per-bin step control: partition-aware normalisation and the double-talk-robust learning rate.
#include "aec/aec_stepctl.h"

#include <string.h>

// Smoothing of the leakage estimate when it falls, per frame.
static const float kFall = 0.3f;
// Residual echo fluctuates from bin to bin around eta P_Y; a bin's step shrinks only when its
// error lies well above that.
static const float kMargin = 4.0f;
// The leakage eta lies in [kEtaMin, kEtaMax]: an echo path is never modelled perfectly, and a
// filter far from the path leaves more residual echo than its own estimate holds.
static const float kEtaMin = 1e-4f, kEtaMax = 10.0f;

int aecStepCtlOn(const aec_cfg *cfg) { return cfg->miuPartNorm || cfg->dtGuard; }

uint32_t AEC_STEPCTL_LocMemSizeGet(const aec_cfg *cfg) {
  return mem_align8(sizeof(aec_stepctl)) + mem_align8(cfg->bins * static_cast<uint32_t>(sizeof(kiss_fft_cpx))) +
         mem_align8(cfg->bins * 4u);
}

aec_stepctl *AEC_STEPCTL_New(const aec_cfg *cfg, aec_mem_locator *loc) {
  aec_stepctl *sc = static_cast<aec_stepctl *>(aec_memLocatorGet(loc, sizeof(aec_stepctl), 1));
  if (sc == nullptr) return nullptr;
  memset(sc, 0, sizeof *sc);
  sc->cfg = cfg;
  sc->eta = 1.0f;
  sc->Emu = static_cast<kiss_fft_cpx *>(
      aec_memLocatorGet(loc, cfg->bins * static_cast<uint32_t>(sizeof(kiss_fft_cpx)), 1));
  if (sc->Emu == nullptr) return nullptr;
  sc->norm = static_cast<float *>(aec_memLocatorGet(loc, cfg->bins * 4u, 1));
  return sc->norm != nullptr ? sc : nullptr;
}

void AEC_STEPCTL_Reset(aec_stepctl *sc) {
  sc->eta = 1.0f;
  sc->frames = 0;
}

void AEC_STEPCTL_Proc(aec_stepctl *sc, aec_afilter *f) {
  const aec_cfg *cfg = sc->cfg;
  const uint32_t K = cfg->bins;
  const kiss_fft_cpx *E = f->E, *Y = f->Y;
  kiss_fft_cpx *Emu = sc->Emu;
  // Partitioned-block normalisation (Soo and Pang, "Multidelay block frequency domain adaptive
  // filter", IEEE TASSP 1990): every partition's gradient is divided by the power of the whole
  // filter's input, D_k = sum_t |X_t[k]|^2 + taps (Rreg_k - Rxx_k) (the canceller's own loading,
  // once per partition), instead of the one-block estimate Rreg_k the update divides by. So
  // the step stays that of one filter whatever the number of partitions, and follows the
  // reference's power frame by frame. Folded into E as Rreg_k / D_k. With several references
  // the decorrelating update stays, with the step divided by taps.
  const uint32_t T = cfg->taps;
  const bool one = cfg->refChan < 2;
  const float perTap = 1.0f / static_cast<float>(T);
  float *norm = sc->norm;
  for (uint32_t k = 0; k < K; k++) norm[k] = cfg->miuPartNorm ? (one ? 0.0f : perTap) : 1.0f;
  if (cfg->miuPartNorm && one) {
    for (uint32_t t = 0; t < T; t++) {
      const kiss_fft_cpx *X = f->rm->X[t][0];
      for (uint32_t k = 0; k < K; k++) norm[k] += X[k].r * X[k].r + X[k].i * X[k].i;
    }
    for (uint32_t k = 0; k < K; k++) {
      const float Rreg = f->rm->Rreg[k].r, D = norm[k] + static_cast<float>(T) * (Rreg - f->rm->Rxx[k].r);
      norm[k] = D > 0.0f ? Rreg / D : 0.0f;
    }
  }
  sc->frames++;
  const float warm = cfg->dtWarmup * static_cast<float>(cfg->fs) / static_cast<float>(cfg->frameShift);
  if (!cfg->dtGuard || static_cast<float>(sc->frames) <= warm) {
    for (uint32_t k = 0; k < K; k++) {
      Emu[k].r = norm[k] * E[k].r;
      Emu[k].i = norm[k] * E[k].i;
    }
    f->Ep = Emu;
    return;
  }
  // Leakage eta: the error power over the echo estimate's power, sum_k P_E / sum_k P_Y, as it
  // stands while only the echo reaches the microphone. It follows a fall within a few frames
  // and a rise with the time constant dtHold, so double talk (a sudden rise of P_E) barely
  // lifts it, while an echo-path change (a lasting rise) does within about dtHold.
  float sE = 0.0f, sY = 0.0f;
  for (uint32_t k = 0; k < K; k++) {
    sE += E[k].r * E[k].r + E[k].i * E[k].i;
    sY += Y[k].r * Y[k].r + Y[k].i * Y[k].i;
  }
  const float ratio = sY > 0.0f ? sE / sY : kEtaMax;
  const float up = static_cast<float>(cfg->frameShift) / (cfg->dtHold * static_cast<float>(cfg->fs));
  sc->eta += (ratio < sc->eta ? kFall : up) * (ratio - sc->eta);
  const float eta = sc->eta < kEtaMin ? kEtaMin : sc->eta > kEtaMax ? kEtaMax : sc->eta;
  // Step mu_k = min(1, kMargin residual echo / error) = min(1, kMargin eta P_Y(k) / P_E(k)), the
  // optimal step of Valin 2007 with the residual echo estimated as eta P_Y: the error that is
  // near-end speech or noise cannot teach the filter about the echo.
  for (uint32_t k = 0; k < K; k++) {
    const float PE = E[k].r * E[k].r + E[k].i * E[k].i, PY = Y[k].r * Y[k].r + Y[k].i * Y[k].i;
    float mu = kMargin * eta * PY < PE ? kMargin * eta * PY / PE : 1.0f;
    mu *= norm[k];
    Emu[k].r = mu * E[k].r;
    Emu[k].i = mu * E[k].i;
  }
  f->Ep = Emu;
}
