// aec_unit_rig.h: set-up shared by the echo canceller's unit tests: a default configuration
// with its derived fields, transform set-ups and pair index, and a memory locator over two
// zero-filled test regions the rig owns for its whole life. Test code only.
#pragma once
#include <stdint.h>

#include <vector>

#include "aec/aec_cfg.h"
#include "aec/aec_core.h"
#include "aec/aec_mem.h"

// A caller sets the fields it needs on cfg (after the constructor's defaults), then calls
// derive() once and place() for every layout it tries.
struct AecUnitRig {
  aec_cfg cfg{};
  aec_fft_pair fft{};
  std::vector<uint16_t> pair;
  std::vector<double> local, share;  // double elements keep both regions 8-byte aligned
  aec_mem_locator loc{};

  AecUnitRig();
  ~AecUnitRig();
  AecUnitRig(const AecUnitRig &) = delete;
  AecUnitRig &operator=(const AecUnitRig &) = delete;

  void derive();                      // derived fields, transforms of fftSize, refChan^2 pair index
  void place(uint32_t L, uint32_t H); // fresh zero-filled local (L bytes) and share (H bytes) regions
};

// Sets the noise reducer's tuned values, written out here so tests pin them apart from the
// defaults: MCRA window of L frames, smoothing 0.6 / 0.8 / 0.1, presence threshold 5, prior
// weight 0.3, prior floor 10^-2.5 and gain floor 10^-1.2.
void nrCfgSet(aec_cfg *cfg, uint16_t L);

// Gain factor evaluated in double from its 21-entry table, independent of the float code.
double refGainFactor(double v);
