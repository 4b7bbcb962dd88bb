// Echo canceller core: builds the correlation matrix, the adaptive filters, the post-filters and
// the far-end detectors in the instance block and drives them through one frame in a fixed order.
#include "aec/aec_core.h"

#include <stdio.h>
#include <string.h>

#include "aec/aec_afilter.h"
#include "aec/aec_pfilter.h"
#include "aec/aec_res.h"
#include "aec/aec_rmatrix.h"
#include "aec/aec_shadow.h"
#include "aec/aec_stepctl.h"
#include "aec/aec_vad.h"

static int bytesPerSample(const aec_cfg *cfg) { return cfg->hdr ? 3 : 2; }

// Bit c of voipMask gives microphone c the voice-call chain; the mask has bits 0 to 31 only.
static bool voipChannel(const aec_cfg *cfg, int c) { return c < 32 && ((cfg->voipMask >> c) & 1u) != 0; }

static uint32_t ptrArray(uint32_t n) { return mem_align8(n * static_cast<uint32_t>(sizeof(void *))); }

uint32_t AEC_LocMemSizeGet(const aec_cfg *cfg) {
  const uint32_t M = cfg->micChan, R = cfg->refChan, S = cfg->frameShift;
  const uint32_t b = static_cast<uint32_t>(bytesPerSample(cfg));
  uint32_t n = mem_align8(sizeof(aec_core));
  n += mem_align8(R * R * 2);           // pair index table
  n += ptrArray(M) + ptrArray(2 * M) + ptrArray(M);  // filters, post-filters, detectors
  n += mem_align8(M * 4);               // spare words
  n += mem_align8(b * S);               // PCM scratch
  n += AEC_RMATRIX_LocMemSizeGet(cfg);
  // one adaptive filter and one post-filter without noise reducer per microphone, the latter
  // counted whether or not aecPostFlag makes it
  n += M * (AEC_AFILTER_LocMemSizeGet(cfg) + AEC_PFILTER_LocMemSizeGet(cfg, 0));
  for (uint32_t c = 0; c < M; c++)
    if (voipChannel(cfg, static_cast<int>(c)))
      n += AEC_PFILTER_LocMemSizeGet(cfg, cfg->nrFlag) + AEC_VAD_LocMemSizeGet(cfg);
  if (aecStepCtlOn(cfg)) n += ptrArray(M) + M * AEC_STEPCTL_LocMemSizeGet(cfg);
  if (cfg->resSupp) n += M * AEC_RES_LocMemSizeGet(cfg);  // one per microphone
  if (aecShadowOn(cfg)) n += ptrArray(M) + M * AEC_SHADOW_LocMemSizeGet(cfg);
  return n;
}

uint32_t AEC_ShareMemSizeGet(const aec_cfg *cfg) {
  // Every sub-object starts its scratch at the share base, so the largest kind sets the size.
  uint32_t n = AEC_RMATRIX_ShareMemSizeGet(cfg);
  const uint32_t sizes[3] = {AEC_AFILTER_ShareMemSizeGet(cfg), AEC_PFILTER_ShareMemSizeGet(cfg),
                             AEC_VAD_ShareMemSizeGet(cfg)};
  for (uint32_t s : sizes)
    if (s > n) n = s;
  return n;
}

void aecPairIndexInit(uint16_t *table, int R) {
  for (int i = 0; i < R; i++)
    for (int j = 0; j < R; j++)
      table[i * R + j] = static_cast<uint16_t>(i <= j ? aecPackedAt(R, i, j) : aecPackedAt(R, j, i));
}

static aec_core *coreFail(int step) {
  mem_err_banner("AEC_New", step);
  printf("%s [%d] fail\r\n", "AEC_New", 347);
  return nullptr;
}

aec_core *AEC_New(aec_cfg *cfg, aec_mem_locator *loc) {
  if (cfg == nullptr || loc == nullptr) return coreFail(271);
  const int M = cfg->micChan, R = cfg->refChan, S = cfg->frameShift;
  aec_core *core = static_cast<aec_core *>(aec_memLocatorGet(loc, sizeof(aec_core), 1));
  if (core == nullptr) return coreFail(271);
  memset(core, 0, sizeof *core);
  core->firstFrame = 1;
  core->frameCount = 0;
  core->cfg = cfg;

  core->pairIndex = static_cast<uint16_t *>(aec_memLocatorGet(loc, static_cast<uint32_t>(R * R * 2), 1));
  if (core->pairIndex == nullptr) return coreFail(277);
  aecPairIndexInit(core->pairIndex, R);
  cfg->pairIndex = core->pairIndex;

  core->pcm = static_cast<uint8_t *>(aec_memLocatorGet(loc, static_cast<uint32_t>(bytesPerSample(cfg) * S), 1));
  if (core->pcm == nullptr) return coreFail(283);
  core->spare = static_cast<int32_t *>(aec_memLocatorGet(loc, static_cast<uint32_t>(M * 4), 1));
  if (core->spare == nullptr) return coreFail(285);

  aec_memLocatorShMemReset(loc);
  core->rmatrix = AEC_RMATRIX_New(cfg, loc);
  if (core->rmatrix == nullptr) return coreFail(290);

  core->afilter = static_cast<aec_afilter **>(aec_memLocatorGet(loc, static_cast<uint32_t>(M * sizeof(void *)), 1));
  if (core->afilter == nullptr) return coreFail(308);
  core->pfilter = static_cast<aec_pfilter **>(aec_memLocatorGet(loc, static_cast<uint32_t>(2 * M * sizeof(void *)), 1));
  if (core->pfilter == nullptr) return coreFail(309);
  for (int i = 0; i < M; i++) core->afilter[i] = nullptr;
  for (int i = 0; i < 2 * M; i++) core->pfilter[i] = nullptr;

  for (int c = 0; c < M; c++) {
    aec_memLocatorShMemReset(loc);
    core->afilter[c] = AEC_AFILTER_New(c, cfg, core->rmatrix, loc);
    if (core->afilter[c] == nullptr) return coreFail(315);
    if (cfg->aecPostFlag) {
      aec_memLocatorShMemReset(loc);
      core->pfilter[c] = AEC_PFILTER_New(c, cfg, loc);
      if (core->pfilter[c] == nullptr) return coreFail(320);
    }
  }

  core->vad = static_cast<aec_vad **>(aec_memLocatorGet(loc, static_cast<uint32_t>(M * sizeof(void *)), 1));
  if (core->vad == nullptr) return coreFail(323);
  for (int i = 0; i < M; i++) core->vad[i] = nullptr;
  for (int c = 0; c < M; c++) {
    if (!voipChannel(cfg, c)) continue;
    aec_memLocatorShMemReset(loc);
    core->pfilter[M + c] = AEC_PFILTER_New(M + c, cfg, loc);
    if (core->pfilter[M + c] == nullptr) return coreFail(330);
    aec_memLocatorShMemReset(loc);
    core->vad[c] = AEC_VAD_New(c, cfg, loc);
    if (core->vad[c] == nullptr) return coreFail(333);
  }
  // One suppressor per microphone, read by both its post-filters (their analyses are the same),
  // over the shared reference spectra.
  for (int c = 0; c < M && cfg->resSupp; c++) {
    if (core->pfilter[c] == nullptr && core->pfilter[M + c] == nullptr) continue;  // nothing to suppress in
    aec_res *res = AEC_RES_New(cfg, core->rmatrix, loc);
    if (res == nullptr) return coreFail(338);
    if (core->pfilter[c] != nullptr) core->pfilter[c]->res = res;
    if (core->pfilter[M + c] != nullptr) core->pfilter[M + c]->res = res;
  }
  if (aecStepCtlOn(cfg)) {
    core->stepctl = static_cast<aec_stepctl **>(aec_memLocatorGet(loc, static_cast<uint32_t>(M * sizeof(void *)), 1));
    if (core->stepctl == nullptr) return coreFail(336);
    for (int c = 0; c < M; c++)
      if ((core->stepctl[c] = AEC_STEPCTL_New(cfg, loc)) == nullptr) return coreFail(337);
  }
  if (aecShadowOn(cfg)) {
    core->shadow = static_cast<aec_shadow **>(aec_memLocatorGet(loc, static_cast<uint32_t>(M * sizeof(void *)), 1));
    if (core->shadow == nullptr) return coreFail(339);
    for (int c = 0; c < M; c++)
      if ((core->shadow[c] = AEC_SHADOW_New(cfg, core->rmatrix, loc)) == nullptr) return coreFail(340);
  }
  return core;
}

void AEC_Feed(aec_core *core, const float *in) {
  aec_cfg *cfg = core->cfg;
  aec_rmatrix *rm = core->rmatrix;
  aec_afilter *F0 = core->afilter[0];
  const int M = cfg->micChan, S = cfg->frameShift, N = cfg->fftSize;

  AEC_RMATRIX_Update(rm, in + M * S);

  // Channel 0's filter writes its error power |E|^2 into slot w and flips w on every frame; the
  // regulariser reads slot r, which flips on every frame but the first after creation or reset,
  // so frame t reads the power of frame t - 1 (frame 0 reads slot 0 as it stands).
  if (!core->firstFrame) cfg->miu = cfg->miuTrack;  // the configured miu only bootstraps
  uint8_t adapt;
  if (!cfg->refVadFlag) {
    AEC_RMATRIX_Regularize(rm, F0->power + F0->powerR * N);
    if (!core->firstFrame) F0->powerR ^= 1u;
    AEC_RMATRIX_Shift(rm);
    AEC_RMATRIX_Inverse(rm);
    adapt = 1;
  } else {
    adapt = rm->refActive;
    if (adapt) {
      AEC_RMATRIX_Regularize(rm, F0->power + F0->powerR * N);
      if (!core->firstFrame) F0->powerR ^= 1u;
      AEC_RMATRIX_Shift(rm);
      AEC_RMATRIX_Inverse(rm);
    } else if (!core->firstFrame) {
      F0->powerR ^= 1u;
    }
  }

  if (adapt) AEC_AFILTER_EchoAll(core->afilter, M);
  for (int c = 0; c < M; c++) {
    aec_afilter *f = core->afilter[c];
    f->adapt = adapt;
    AEC_AFILTER_Proc(f, in + c * S);
    if (core->shadow != nullptr) AEC_SHADOW_Proc(core->shadow[c], f, in + c * S);
    if (cfg->aecPostFlag) AEC_PFILTER_Proc(core->pfilter[c], f->err, f->echo);
    if (voipChannel(cfg, c)) {
      aec_pfilter *pf = core->pfilter[M + c];
      if (cfg->aecPostFlag) aecPfilterProcAfter(pf, core->pfilter[c], f->err, f->echo);
      else AEC_PFILTER_Proc(pf, f->err, f->echo);
      // the detector reads the post-filter's share buffers before anything else reuses them
      AEC_VAD_Proc(core->vad[c], f->d, reinterpret_cast<const kiss_fft_cpx *>(pf->synth), pf->echoPower);
    }
  }
  // A filter's step reads only its own error and the shared references, so the steps of all
  // microphones can follow all the filtering and share the reference-side work.
  if (adapt && rm->invValid) {
    if (core->stepctl != nullptr)
      for (int c = 0; c < M; c++) AEC_STEPCTL_Proc(core->stepctl[c], core->afilter[c]);
    AEC_AFILTER_AdaptAll(core->afilter, M);
    if (core->shadow != nullptr)
      for (int c = 0; c < M; c++) AEC_SHADOW_Adapt(core->shadow[c], core->afilter[c]);
  }
  for (int c = 0; c < M; c++) core->afilter[c]->frameCount++;
  rm->frameCount++;
  core->frameCount++;
  core->firstFrame = 0;
}

// The callback's source of channel c: the aecPostFlag post-filter, else the adaptive filter.
static void framePop(aec_core *core, int c, uint8_t *out) {
  if (core->cfg->aecPostFlag) AEC_PFILTER_DataPop(core->pfilter[c], out);
  else AEC_AFILTER_DataPop(core->afilter[c], out);
}

void AEC_FrameOut(aec_core *core, uint8_t *out) {
  const aec_cfg *cfg = core->cfg;
  const int M = cfg->micChan, S = cfg->frameShift, b = bytesPerSample(cfg);
  if (M == 1) {
    framePop(core, 0, out);
    return;
  }
  // channel c's samples into every M-th slot; the sample width is a constant of each loop
  const uint8_t *pcm = core->pcm;
  for (int c = 0; c < M; c++) {
    framePop(core, c, core->pcm);
    uint8_t *o = out + c * b;
    if (b == 2) {
      for (int n = 0; n < S; n++) memcpy(o + n * M * 2, pcm + n * 2, 2);
    } else {
      for (int n = 0; n < S; n++) memcpy(o + n * M * 3, pcm + n * 3, 3);
    }
  }
}

void AEC_DataPop(aec_core *core, uint8_t *out, int c, int type) {
  const aec_cfg *cfg = core->cfg;
  switch (type) {
    case 1:
      if (cfg->aecPostFlag) AEC_PFILTER_DataPop(core->pfilter[c], out);
      break;
    case 2:
      AEC_AFILTER_DataPop(core->afilter[c], out);
      break;
    case 3:
    case 4:
      if (voipChannel(cfg, c)) AEC_PFILTER_DataPop(core->pfilter[cfg->micChan + c], out);
      else AEC_AFILTER_DataPop(core->afilter[c], out);
      break;
    default:
      break;
  }
}

void AEC_Reset(aec_core *core) {
  const aec_cfg *cfg = core->cfg;
  const int M = cfg->micChan;
  core->frameCount = 0;
  core->firstFrame = 1;
  AEC_RMATRIX_Reset(core->rmatrix);
  for (int c = 0; c < M; c++) {
    AEC_AFILTER_Reset(core->afilter[c]);
    if (core->stepctl != nullptr) AEC_STEPCTL_Reset(core->stepctl[c]);
    if (core->shadow != nullptr) AEC_SHADOW_Reset(core->shadow[c]);
    if (cfg->aecPostFlag) AEC_PFILTER_Reset(core->pfilter[c]);
    if (voipChannel(cfg, c)) {
      AEC_PFILTER_Reset(core->pfilter[M + c]);
      AEC_VAD_Reset(core->vad[c]);
    }
  }
  for (int c = 0; c < M && cfg->resSupp; c++) {
    // a microphone with neither post-filter has no suppressor
    const aec_pfilter *pf = core->pfilter[c] != nullptr ? core->pfilter[c] : core->pfilter[M + c];
    if (pf != nullptr) AEC_RES_Reset(pf->res);
  }
}

void AEC_Delete(aec_core *core) {
  if (core != nullptr) core->frameCount = 0;
}
