// Echo canceller configuration: built-in defaults, the "./aec.cfg.r" text over them, the values
// derived at creation and the refusal of configurations that would run out of bounds.
#include "aec/aec_cfg.h"

#include <math.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "aec/aec_rmatrix.h"
#include "dsp/dsp_pcm.h"
#include "dsp/dsp_window.h"
#include "toolkit/cfg_text.h"
#include "toolkit/rbin.h"

void aecCfgDefaultInit(aec_cfg *cfg) {
  memset(cfg, 0, sizeof *cfg);  // padding too, so records compare bytewise
  cfg->voipMask = 1;
  cfg->aecPostFlag = 0;
  cfg->preemphFlag = 1;
  cfg->refVadFlag = 1;
  cfg->nrFlag = 1;
  cfg->hdr = 0;
  cfg->fs = 16000;
  cfg->wavChan = 8;
  cfg->micChan = 1;
  cfg->refChan = 1;
  cfg->taps = 8;
  cfg->frameShift = 512;
  cfg->preemph = 0.9f;
  cfg->RxxLembda = 0.5f;
  cfg->deltaMax = 0.01f;
  cfg->miu = 0.1f;
  cfg->errPowerGain = 1.0f;
  cfg->RxxDiagFactor = 1.0f;
  cfg->eeCohenLambda = 2.0f;
  cfg->leakFactor = 1.7f;
  cfg->residualEchoFloor = 1.0e-7f;
  cfg->gamma = 0.02f;
  cfg->priorMin = 0.0032f;
  cfg->outGain = 1.0f;
  cfg->nrMcraL = 2;
  cfg->nrMcraAs = 0.6f;
  cfg->nrMcraAd = 0.8f;
  cfg->nrMcraAp = 0.1f;
  cfg->nrMcraDelta = 5.0f;
  cfg->nrGamma = 0.3f;
  cfg->nrPriorMin = static_cast<float>(0.0031622776601683794);  // 10^-2.5: -25 dB
  cfg->nrGainFloor = static_cast<float>(0.06309573444801932);   // 10^-1.2: -24 dB in amplitude
  cfg->farendVadSil2Spe = 1;
  cfg->farendVadSpe2Sil = 30;
  cfg->farendVadBinStart = 31;   // 484 Hz at 16 kHz, 1024 points
  cfg->farendVadBinEnd = 192;    // 3000 Hz
  cfg->farendVadEstPowerThresh = 0.005f;
  cfg->farendVadErrPowerRefThresh = 0.004f;
  cfg->farendVadErrPowerNoRefThresh = 0.0005f;
  cfg->farendVadErleRefThresh = 20.0f;
  cfg->farendVadErleNoRefThresh = 20.0f;
  cfg->refVadSil2Spe = 1;
  cfg->refVadSpe2Sil = 30;
  cfg->refVadAmTh = 15.0f / static_cast<float>(aecFullScale(2));  // 15 LSB of a 16-bit sample
  cfg->fftSize = 1024;
  cfg->bins = 513;
  cfg->fftSize2 = 1024;
  cfg->pairIndex = nullptr;
  cfg->window = nullptr;
  cfg->fft = nullptr;
  cfg->miuTrack = 0.03f;
  cfg->miuPartNorm = 0;
  cfg->dtGuard = 0;
  cfg->dtWarmup = 1.0f;
  cfg->dtHold = 2.0f;
  cfg->resSupp = 0;
  cfg->resTaps = 0;
  cfg->resStep = 0.2f;
  cfg->resCoh = 0.6f;
  cfg->resCohTau = 0.05f;
  cfg->resOver = 1.0f;
  cfg->resOverFar = 4.0f;
  cfg->resFar = 0.8f;
  cfg->resFloor = 0.01f;
  cfg->resGate = 0.0f;
  cfg->resFarMic = 0.0f;
  cfg->resFarGain = 1.0f;
  cfg->resComfort = 0.0f;
  cfg->constrainParts = 0;
  cfg->RxxStartup = 0;
  cfg->resStartup = 1.0f;
  cfg->resStartupTime = 3.2f;
  cfg->resJump = 0.0f;
  cfg->resJumpRise = 3.0f;
  cfg->resJumpFar = 2.0f;
  cfg->resHold = 0.0f;
  cfg->resCalFar = 0.0f;
  cfg->resCalTau = 1.0f;
  cfg->resCalNear = 0.0f;
  cfg->pfNearCoh = 0;
  cfg->resJumpErr = 0.0f;
  cfg->resCohClear = 0.0f;
  cfg->resCohClearTime = 0.0f;
  cfg->resFarStart = 0.0f;
  cfg->resFarStartTime = 2.0f;
  cfg->resRearm = 0.0f;
  cfg->RinvInterval = 0;
  cfg->RinvSingle = 0;
  cfg->RinvHistory = 0;
  cfg->RinvHistoryFrom = 0;
  cfg->shadowMiu = 0.0f;
  cfg->shadowTau = 0.1f;
  cfg->shadowRatio = 0.5f;
}

namespace {

enum KeyKind { KEY_U16, KEY_U32, KEY_FLAG, KEY_FLOAT };

struct KeyDef {
  const char *name;
  KeyKind kind;
  size_t offset;
};

#define AEC_KEY(field, kind) {#field, kind, offsetof(aec_cfg, field)}

// Keys of each section in the order they are looked up.
const KeyDef kConfigKeys[] = {
    AEC_KEY(frameShift, KEY_U16),       AEC_KEY(taps, KEY_U16),
    AEC_KEY(preemph, KEY_FLOAT),        AEC_KEY(RxxLembda, KEY_FLOAT),
    AEC_KEY(deltaMax, KEY_FLOAT),       AEC_KEY(miu, KEY_FLOAT),
    AEC_KEY(errPowerGain, KEY_FLOAT),   AEC_KEY(RxxDiagFactor, KEY_FLOAT),
    AEC_KEY(eeCohenLambda, KEY_FLOAT),  AEC_KEY(leakFactor, KEY_FLOAT),
    AEC_KEY(residualEchoFloor, KEY_FLOAT), AEC_KEY(gamma, KEY_FLOAT),
    AEC_KEY(priorMin, KEY_FLOAT),       AEC_KEY(outGain, KEY_FLOAT),
    AEC_KEY(miuTrack, KEY_FLOAT),       AEC_KEY(miuPartNorm, KEY_FLAG),
    AEC_KEY(dtGuard, KEY_FLAG),         AEC_KEY(dtWarmup, KEY_FLOAT),
    AEC_KEY(dtHold, KEY_FLOAT),         AEC_KEY(resSupp, KEY_FLAG),
    AEC_KEY(resTaps, KEY_U16),          AEC_KEY(resStep, KEY_FLOAT),
    AEC_KEY(resCoh, KEY_FLOAT),         AEC_KEY(resCohTau, KEY_FLOAT),
    AEC_KEY(resOver, KEY_FLOAT),        AEC_KEY(resOverFar, KEY_FLOAT),
    AEC_KEY(resFar, KEY_FLOAT),         AEC_KEY(resFloor, KEY_FLOAT),
    AEC_KEY(resGate, KEY_FLOAT),        AEC_KEY(resFarMic, KEY_FLOAT),
    AEC_KEY(resFarGain, KEY_FLOAT),     AEC_KEY(resComfort, KEY_FLOAT),
    AEC_KEY(constrainParts, KEY_U16),
    AEC_KEY(RxxStartup, KEY_FLAG),
    AEC_KEY(resStartup, KEY_FLOAT),     AEC_KEY(resStartupTime, KEY_FLOAT),
    AEC_KEY(resHold, KEY_FLOAT),       AEC_KEY(resJump, KEY_FLOAT),
    AEC_KEY(resJumpRise, KEY_FLOAT),   AEC_KEY(resJumpFar, KEY_FLOAT),
    AEC_KEY(RinvInterval, KEY_U16),    AEC_KEY(RinvSingle, KEY_FLAG),
    AEC_KEY(RinvHistory, KEY_FLAG),    AEC_KEY(RinvHistoryFrom, KEY_U16),
    AEC_KEY(shadowMiu, KEY_FLOAT),     AEC_KEY(shadowTau, KEY_FLOAT),
    AEC_KEY(shadowRatio, KEY_FLOAT),
    AEC_KEY(resCalFar, KEY_FLOAT),     AEC_KEY(resCalTau, KEY_FLOAT),
    AEC_KEY(resCalNear, KEY_FLOAT),    AEC_KEY(pfNearCoh, KEY_U16),
    AEC_KEY(resJumpErr, KEY_FLOAT),
    AEC_KEY(resCohClear, KEY_FLOAT),  AEC_KEY(resCohClearTime, KEY_FLOAT),
    AEC_KEY(resFarStart, KEY_FLOAT),  AEC_KEY(resFarStartTime, KEY_FLOAT),
    AEC_KEY(resRearm, KEY_FLOAT),
};
const KeyDef kNrKeys[] = {
    AEC_KEY(nrMcraL, KEY_U16),      AEC_KEY(nrMcraAs, KEY_FLOAT),   AEC_KEY(nrMcraAd, KEY_FLOAT),
    AEC_KEY(nrMcraAp, KEY_FLOAT),   AEC_KEY(nrMcraDelta, KEY_FLOAT), AEC_KEY(nrGamma, KEY_FLOAT),
    AEC_KEY(nrPriorMin, KEY_FLOAT), AEC_KEY(nrGainFloor, KEY_FLOAT),
};
const KeyDef kFarendKeys[] = {
    AEC_KEY(farendVadSil2Spe, KEY_U16),
    AEC_KEY(farendVadSpe2Sil, KEY_U16),
    AEC_KEY(farendVadBinStart, KEY_U16),
    AEC_KEY(farendVadBinEnd, KEY_U16),
    AEC_KEY(farendVadEstPowerThresh, KEY_FLOAT),
    AEC_KEY(farendVadErrPowerRefThresh, KEY_FLOAT),
    AEC_KEY(farendVadErrPowerNoRefThresh, KEY_FLOAT),
    AEC_KEY(farendVadErleRefThresh, KEY_FLOAT),
    AEC_KEY(farendVadErleNoRefThresh, KEY_FLOAT),
};
const KeyDef kRefVadKeys[] = {
    AEC_KEY(refVadSil2Spe, KEY_U16), AEC_KEY(refVadSpe2Sil, KEY_U16), AEC_KEY(refVadAmTh, KEY_FLOAT),
};
const KeyDef kInputKeys[] = {
    AEC_KEY(wavChan, KEY_U16), AEC_KEY(micChan, KEY_U16), AEC_KEY(refChan, KEY_U16),
    AEC_KEY(fs, KEY_U16),      AEC_KEY(hdr, KEY_FLAG),
};
const KeyDef kSwitchKeys[] = {
    AEC_KEY(voipMask, KEY_U32),    AEC_KEY(preemphFlag, KEY_FLAG), AEC_KEY(aecPostFlag, KEY_FLAG),
    AEC_KEY(refVadFlag, KEY_FLAG), AEC_KEY(nrFlag, KEY_FLAG),
};

#undef AEC_KEY

struct SectionDef {
  const char *name;
  const KeyDef *keys;
  size_t count;
};

#define AEC_SECTION(name, keys) {name, keys, sizeof(keys) / sizeof(keys[0])}
const SectionDef kSections[] = {
    AEC_SECTION("config", kConfigKeys),         AEC_SECTION("nr_config", kNrKeys),
    AEC_SECTION("farend_vad_config", kFarendKeys), AEC_SECTION("ref_vad_config", kRefVadKeys),
    AEC_SECTION("input", kInputKeys),           AEC_SECTION("switch", kSwitchKeys),
};
#undef AEC_SECTION

int32_t textLen(const char *s) {
  int32_t n = 0;
  while (s[n] != '\0') n++;
  return n;
}

// Integers go through atoi (u16 keeps the low 16 bits, flags are on only for exactly 1),
// reals through strtod rounded to float; no range is enforced here.
void applyValue(aec_cfg *cfg, const KeyDef &key, const char *text) {
  char *field = reinterpret_cast<char *>(cfg) + key.offset;
  switch (key.kind) {
    case KEY_U16: *reinterpret_cast<uint16_t *>(field) = static_cast<uint16_t>(atoi(text)); break;
    case KEY_U32: *reinterpret_cast<uint32_t *>(field) = static_cast<uint32_t>(atoi(text)); break;
    case KEY_FLAG: *reinterpret_cast<uint8_t *>(field) = atoi(text) == 1 ? 1 : 0; break;
    case KEY_FLOAT: *reinterpret_cast<float *>(field) = static_cast<float>(strtod(text, nullptr)); break;
  }
}

void applyText(aec_cfg *cfg, cfg_block *root) {
  for (const SectionDef &sec : kSections) {
    cfg_block *blk = cfg_find_block(root, sec.name, textLen(sec.name));
    if (blk == nullptr) continue;
    for (size_t i = 0; i < sec.count; i++) {
      const KeyDef &key = sec.keys[i];
      byte_ref *v = cfg_find_string(blk, key.name, textLen(key.name));
      if (v != nullptr && v->data != nullptr) applyValue(cfg, key, v->data);
    }
  }
}

}  // namespace

int aecCfgLoad(aec_cfg *cfg, const char *archive) {
  if (cfg == nullptr || archive == nullptr) return -1;
  rbin *rb = rbin_new();
  if (rb == nullptr) return -1;
  if (rbin_open(rb, archive) != 0) {
    rbin_delete(rb);
    return -1;
  }
  rbin_item *item = rbin_load(rb, "./aec.cfg.r", 11);
  if (item == nullptr || item->data == nullptr) {
    rbin_delete(rb);
    return -1;
  }
  cfg_text *parser = cfg_text_new();
  if (parser == nullptr) {
    rbin_delete(rb);
    return -1;
  }
  cfg_text_set(parser, "pwd", 3, ".", 1);
  int rc = cfg_text_parse(parser, item->data->data, item->data->len);
  if (rc != 0) {  // a text that fails anywhere applies nothing
    cfg_text_delete(parser);
    rbin_delete(rb);
    return rc;
  }
  applyText(cfg, parser->root);
  cfg_text_delete(parser);
  rbin_delete(rb);
  return 0;
}

void aecCfgSizeDerive(aec_cfg *cfg) {
  cfg->fftSize = static_cast<uint16_t>(2 * cfg->frameShift);
  cfg->fftSize2 = static_cast<uint16_t>(2 * cfg->frameShift);
  cfg->bins = static_cast<uint16_t>(cfg->frameShift + 1);
}

void aecCfgDerive(aec_cfg *cfg) {
  aecCfgSizeDerive(cfg);
  // Time constants (s) to per-frame forgetting factors: 1 - T_frame / tau, T_frame = S / fs.
  const float S = static_cast<float>(cfg->frameShift);
  const float fs = static_cast<float>(cfg->fs);
  cfg->RxxLambdaFrame = 1.0f - S / (fs * cfg->RxxLembda);
  cfg->eeCohenLambdaFrame = 1.0f - S / (fs * cfg->eeCohenLambda);
  cfg->resCohFrame = cfg->resCohTau > 0.0f ? expf(-S / (fs * cfg->resCohTau)) : 0.0f;
  cfg->resCalFrame = cfg->resCalTau > 0.0f ? expf(-S / (fs * cfg->resCalTau)) : 0.0f;
  cfg->window = aecWindowGet(cfg->fftSize);
}

// A voice-call chain exists for microphone c < micChan whose bit is set (bits 0..31 only).
static bool anyVoipChannel(const aec_cfg *cfg) {
  for (int c = 0; c < cfg->micChan && c < 32; c++)
    if (cfg->voipMask & (1u << c)) return true;
  return false;
}

int aecCfgCheck(const aec_cfg *cfg, const char *fn) {
  const int b = cfg->hdr ? 3 : 2;
  // The interleaved frame must hold every channel read from it, and its byte width must fit the
  // 8-bit block-bytes field that strides through the input.
  if (cfg->wavChan == 0 || cfg->micChan > cfg->wavChan || cfg->refChan > cfg->wavChan ||
      cfg->wavChan * b > 255) {
    printf("%s [%d] params error\r\n", fn, 541);
    return -1;
  }
  if (cfg->refChan == 0) return 0;  // pass-through: no transform, filter or detector runs
  // The windows exist for 256, 512 and 1024 points only; any other size would read past one.
  // fftSize is 16 bits, so it must also be twice frameShift in full (33280 would give 1024).
  if ((cfg->fftSize != 256 && cfg->fftSize != 512 && cfg->fftSize != 1024) ||
      cfg->fftSize != 2u * cfg->frameShift) {
    printf("%s [%d] params error\r\n", fn, 542);
    return -1;
  }
  // The driver reads channel 0's error power for the regularisation.
  if (cfg->micChan == 0) {
    printf("%s [%d] params error\r\n", fn, 543);
    return -1;
  }
  // The memory plan is summed in 32 bits. An upper bound of it (twice every spectrum, generous
  // per-object buffers, pointer arrays and rounding) must stay below 2^31 bytes, or a wrapped
  // size could carve a locator region larger than the block.
  const uint64_t N = cfg->fftSize, K = cfg->bins, T = cfg->taps, R = cfg->refChan, M = cfg->micChan;
  uint64_t bound = 2 * 8 * N * ((T + 1) * R + T * R * M);          // reference history, partitions
  bound += 2 * 64 * N * (3 * M + R + 1);                             // per-object buffers of a few N
  bound += 2 * 3 * 8 * K * (R * (R + 1) / 2) + aecRMatrixWorkBytes(R);  // per-bin matrices, inversion area
  bound += 8 * (3 * K + 2 * (T + 1) * (R + 1) * (M + 1)) + 65536;    // pointer arrays, records, rounding
  if (cfg->resSupp) bound += 2 * M * 2 * 4 * K * (cfg->resTaps != 0 ? cfg->resTaps : T);  // suppressors' history
  if (cfg->shadowMiu > 0.0f) bound += 2 * 8 * N * T * R * M + 2 * 64 * N * 3 * M;  // background filters
  if (bound > 0x7FFFFFFFu) {
    printf("%s [%d] params error\r\n", fn, 546);
    return -1;
  }
  if (anyVoipChannel(cfg)) {
    // The far-end detector averages bins farendVadBinStart..farendVadBinEnd of K = bins.
    if (cfg->farendVadBinStart <= cfg->farendVadBinEnd && cfg->farendVadBinEnd >= cfg->bins) {
      printf("%s [%d] params error\r\n", fn, 544);
      return -1;
    }
    // The noise reducer's minimum window divides the frame count by nrMcraL.
    if (cfg->nrFlag && cfg->nrMcraL == 0) {
      printf("%s [%d] params error\r\n", fn, 545);
      return -1;
    }
  }
  return 0;
}
