/*
 * Backs unit tests with a configuration whose transform and pair-index pointers lead into the rig
 * itself, so the rig must outlive every object built on it, and adds a double-precision gain
 * reference.
 */
#include "aec_unit_rig.h"

#include <math.h>

AecUnitRig::AecUnitRig() { aecCfgDefaultInit(&cfg); }

AecUnitRig::~AecUnitRig() {
  dspFftDelete(fft.fwd);
  dspFftDelete(fft.inv);
  dspCfftDelete(fft.cfwd);
  dspCfftDelete(fft.cinv);
}

void AecUnitRig::derive() {
  // Runs first, so the sizes read below are those left after derivation.
  aecCfgDerive(&cfg);
  fft.fwd = dspFftNew(cfg.fftSize, 0);
  fft.inv = dspFftNew(cfg.fftSize, 1);
  fft.cfwd = dspCfftNew(cfg.fftSize, 0);
  fft.cinv = dspCfftNew(cfg.fftSize, 1);
  cfg.fft = &fft;
  pair.resize(static_cast<size_t>(cfg.refChan) * cfg.refChan);
  aecPairIndexInit(pair.data(), cfg.refChan);
  cfg.pairIndex = pair.data();
}

void AecUnitRig::place(uint32_t L, uint32_t H) {
  // Rounds up to whole doubles, so even L = 0 gives a real address; the locator still gets the
  // exact L as its limit.
  local.assign(L / 8 + 1, 0.0);
  share.assign(H / 8 + 1, 0.0);
  loc = aec_mem_locator{reinterpret_cast<uint8_t *>(share.data()), 0, H,
                        reinterpret_cast<uint8_t *>(local.data()), 0, L};
}

void nrCfgSet(aec_cfg *cfg, uint16_t L) {
  cfg->nrMcraL = L;
  cfg->nrMcraAs = 0.6f;
  cfg->nrMcraAd = 0.8f;
  cfg->nrMcraAp = 0.1f;
  cfg->nrMcraDelta = 5.0f;
  cfg->nrGamma = 0.3f;
  cfg->nrPriorMin = 0.0031622776f;  // 10^-2.5
  cfg->nrGainFloor = 0.06309573f;   // 10^-1.2
}

double refGainFactor(double v) {
  static const double T[21] = {0.82157, 1.02017, 1.20461, 1.37534, 1.53363, 1.68092, 1.81865,
                               1.94811, 2.07038, 2.18638, 2.29688, 2.40255, 2.50391, 2.60144,
                               2.69551, 2.78647, 2.87458, 2.96015, 3.04333, 3.12431, 3.20326};
  if (v < 0) return 1.0;
  // Table step is 0.5 in v: v = 0.75 gives i = 1, t = 0.5, so 1.11239 / sqrt(0.7501), about 1.284.
  // From v = 9.5 the closed form takes over.
  const int i = static_cast<int>(floor(2 * v));
  if (i > 18) return 1.0 + 0.1296 / v;
  const double t = 2 * v - i;
  // The 0.0001 keeps v = 0 finite, at 82.157.
  return ((1 - t) * T[i] + t * T[i + 1]) / sqrt(v + 0.0001);
}
