// agc/agc_cfg.cpp: defaults, the "./agc.cfg.r" loader, the value checks and the derived
// windows of the gain controller.
#include "agc/agc_cfg.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/platform_alloc.h"
#include "toolkit/cfg_text.h"
#include "toolkit/rbin.h"

// Fills in the defaults that agcCfgLoad later overrides key by key. With alloc non-zero, *cfg is
// overwritten without being read, and stays null if the allocation fails. With alloc zero it must
// already point at a record, whose derived fields (fft, hannSqrt, hamming, binNum, fftSize) are
// left as they were, so clear a stack record before agcCfgRelease can see it.
void agc_defaultCfg_init(AgcCfg **cfg, int alloc) {
  if (cfg == nullptr) return;
  if (alloc != 0) {
    *cfg = static_cast<AgcCfg *>(platform_calloc(1, sizeof(AgcCfg)));
    if (*cfg == nullptr) return;
  }
  AgcCfg *c = *cfg;
  if (c == nullptr) return;
  c->nrSupport = 1;
  c->lowPassFilterFlag = 1;
  c->useAecRefvadFlag = 1;
  c->hdr = 0;
  c->overwrite = 0;
  c->blocking = 0;
  // 160 samples at 16000 Hz make a 10 ms hop; agcFftSizeGet turns the 320-sample block into N =
  // 512, hence 257 bins.
  c->frameSize = 160;
  c->fs = 16000;
  c->agc_L = 50;
  c->wavChan = 2;
  c->refNum = 1;
  c->micNum = 1;
  c->m = 16;
  c->vadContext = 3;
  c->featureBiasAmp = 0;
  c->preemph = 0.97f;
  c->freqLow = 0.0f;
  c->freqUp = 8000.0f;
  // In speech the gain stage aims at T2 + T2_gain + (t - T2) * ratio. A frame at -40 dBFS gives -5
  // + (-25)(0.6) = -20, a 20 dB gain. At -25 the curve asks for -11, but the ceiling T2 limits the
  // output to -15.
  c->G_low = -60.0f;
  c->ratio1 = 0.6f;
  c->ratio2 = 0.4f;
  c->T1 = -90.0f;
  c->T2 = -15.0f;
  c->T2_gain = 10.0f;
  c->uiVadSmoothShortLen = 3;
  c->uiVadSmoothLongLen = 20;
  c->fVadSmoothShortThr = 0.5f;
  c->fVadSmoothLongThr = 0.2f;
  c->fVadThresh = 0.35f;
  c->fAttackTimeBeginVAD = 20.0f;
  c->fAttackTimeInVAD = 0.2f;
  c->fReleaseTimeInVAD = 5.0f;
  c->fReleaseTimeSil = 3.0f;
  c->ReleaseTimeRefVad = 2.0f;
  // With 257 bins, floor(257 * 0.75) = 192 and AGC_New starts one bin lower, at 191, about 5969
  // Hz.
  c->lowPassBinStart = 0.75f;
  c->lowPassCoef = 0.3f;
  // No key of the text sets binPath; the caller has to fill it in before AGC_New, which hands it
  // to the detector.
  memset(c->binPath, 0, sizeof c->binPath);
}

// Value text of key in block b or its enclosing blocks; values are zero-terminated.
static const char *cfgValue(cfg_block *b, const char *key) {
  byte_ref *r = cfg_find_string(b, key, static_cast<int>(strlen(key)));
  return r == nullptr ? nullptr : r->data;
}

// An absent key leaves *v alone, which is how the defaults survive. Text without a leading number
// reads as 0, so a garbled frameSize is refused later by agcCfgCheck.
static void readInt32(cfg_block *b, const char *key, int32_t *v) {
  if (const char *s = cfgValue(b, key)) *v = atoi(s);
}
static void readInt16(cfg_block *b, const char *key, int16_t *v) {
  if (const char *s = cfgValue(b, key)) *v = static_cast<int16_t>(atoi(s));
}
static void readInt8(cfg_block *b, const char *key, int8_t *v) {
  if (const char *s = cfgValue(b, key)) *v = static_cast<int8_t>(atoi(s));
}
// A negative number wraps to a huge unsigned one: -1 becomes 4294967295, which the smoothing
// length checks in agcCfgCheck refuse.
static void readUint32(cfg_block *b, const char *key, uint32_t *v) {
  if (const char *s = cfgValue(b, key)) *v = static_cast<uint32_t>(atoi(s));
}
// Unlike readInt8, which keeps the number, this maps everything but 1 to 0, so "2" means off.
static void readFlag(cfg_block *b, const char *key, int8_t *v) {
  if (const char *s = cfgValue(b, key)) *v = atoi(s) == 1 ? 1 : 0;
}
static void readFloat(cfg_block *b, const char *key, float *v) {
  if (const char *s = cfgValue(b, key)) *v = static_cast<float>(strtod(s, nullptr));
}

// A missing section leaves all of its keys alone, even those written at the top level.
static void cfgKeysRead(AgcCfg *c, cfg_block *root) {
  // The last argument is the length of the section name and must change with it. Since cfgValue
  // also searches enclosing blocks, a top-level frameSize takes effect once a "param" section
  // exists, even an empty one.
  if (cfg_block *b = cfg_find_block(root, "param", 5)) {
    readInt32(b, "frameSize", &c->frameSize);
    readInt16(b, "nrSupport", &c->nrSupport);
    readInt8(b, "lowPassFilterFlag", &c->lowPassFilterFlag);
    readInt8(b, "useAecRefvadFlag", &c->useAecRefvadFlag);
    readUint32(b, "uiVadSmoothShortLen", &c->uiVadSmoothShortLen);
    readUint32(b, "uiVadSmoothLongLen", &c->uiVadSmoothLongLen);
    readFloat(b, "fVadSmoothShortThr", &c->fVadSmoothShortThr);
    readFloat(b, "fVadSmoothLongThr", &c->fVadSmoothLongThr);
    readFloat(b, "fVadThresh", &c->fVadThresh);
    readFloat(b, "fAttackTimeBeginVAD", &c->fAttackTimeBeginVAD);
    readFloat(b, "fAttackTimeInVAD", &c->fAttackTimeInVAD);
    readFloat(b, "fReleaseTimeInVAD", &c->fReleaseTimeInVAD);
    readFloat(b, "fReleaseTimeSil", &c->fReleaseTimeSil);
    readFloat(b, "ReleaseTimeRefVad", &c->ReleaseTimeRefVad);
    readFloat(b, "lowPassBinStart", &c->lowPassBinStart);
    readFloat(b, "lowPassCoef", &c->lowPassCoef);
  }
  if (cfg_block *b = cfg_find_block(root, "input", 5)) {
    readInt16(b, "wavChan", &c->wavChan);
    readInt16(b, "micNum", &c->micNum);
    readInt16(b, "refNum", &c->refNum);
    readInt32(b, "fs", &c->fs);
    readFlag(b, "hdr", &c->hdr);
    readFlag(b, "blocking", &c->blocking);
    readFlag(b, "overwrite", &c->overwrite);
    readFloat(b, "freqLow", &c->freqLow);
    readFloat(b, "freqUp", &c->freqUp);
    readInt16(b, "agc_L", &c->agc_L);
  }
  if (cfg_block *b = cfg_find_block(root, "DRCParam", 8)) {
    readFloat(b, "G_low", &c->G_low);
    readFloat(b, "ratio1", &c->ratio1);
    readFloat(b, "ratio2", &c->ratio2);
    readFloat(b, "T1", &c->T1);
    readFloat(b, "T2", &c->T2);
    readFloat(b, "T2_gain", &c->T2_gain);
  }
  if (cfg_block *b = cfg_find_block(root, "VADParam", 8)) {
    readInt32(b, "m", &c->m);
    readInt32(b, "vadContext", &c->vadContext);
    readInt32(b, "featureBiasAmp", &c->featureBiasAmp);
    readFloat(b, "preemph", &c->preemph);
  }
}

// Keys are written after a successful parse, so every failure return leaves the record unchanged.
// The values are not checked here; that is left to agcCfgCheck.
int agcCfgLoad(AgcCfg *cfg, const char *path) {
  if (cfg == nullptr || path == nullptr) return -1;
  rbin *rb = rbin_new();
  if (rb == nullptr) return -1;
  int ret = rbin_open(rb, path);
  if (ret != 0) {
    rbin_delete(rb);
    return ret;
  }
  rbin_item *item = rbin_load(rb, "./agc.cfg.r", 11);
  if (item == nullptr || item->data == nullptr) {
    rbin_delete(rb);
    return -1;
  }
  cfg_text *ct = cfg_text_new();
  if (ct == nullptr) {
    rbin_delete(rb);
    return -1;
  }
  cfg_text_set(ct, "pwd", 3, ".", 1);
  ret = cfg_text_parse(ct, item->data->data, item->data->len);
  if (ret == 0) cfgKeysRead(cfg, ct->root);
  // cfgKeysRead stored converted numbers, so nothing in the record points into the text or the
  // archive released here.
  cfg_text_delete(ct);
  rbin_delete(rb);
  return ret;
}

// The doubled size is held in 64 bits so that a large F cannot overflow. F = 160 gives L = 320,
// and N doubles from 2 to 512.
uint32_t agcFftSizeGet(int32_t F) {
  const int64_t L = 2 * static_cast<int64_t>(F);
  if (L <= 1) return 1;
  uint32_t N = 2;
  // Thirty doublings stop at 2^31, the largest power of two a uint32_t holds. For a bigger L the
  // result is below 2F, which agcCfgCheck tests for.
  for (int i = 0; i < 30 && N < L; i++) N *= 2;
  return N;
}

// Values the processing divides by or indexes with, and sizes whose arithmetic would overflow
// 32 bits on the 32-bit target. Each refusal prints its own check number.
int agcCfgCheck(const AgcCfg *c) {
  int check = 0;
  if (c == nullptr) return -1;
  const uint64_t N = agcFftSizeGet(c->frameSize), K = N / 2 + 1;
  // The chain stops at the first failing group, so the printed number names that one alone. The N
  // limit of 2^20 admits frames up to 524288 samples. The long average may not exceed N because
  // each channel's history buffer holds N floats.
  if (c->frameSize < 1 || N < 2 * static_cast<uint64_t>(c->frameSize) || N > (1u << 20)) check = 2;
  else if (c->uiVadSmoothShortLen < 1 || c->uiVadSmoothShortLen > c->uiVadSmoothLongLen ||
           c->uiVadSmoothLongLen > N) check = 3;
  else if (c->agc_L < 1) check = 4;
  else if (c->micNum < 1 || c->micNum > c->wavChan || c->refNum < 0 || c->refNum > c->wavChan) check = 5;
  // The detector's first weight entry holds 128 D bytes, D = m (2 vadContext + 1), and an
  // archive length is a signed 32-bit value; its filterbank holds m K floats.
  else if (c->m < 1 || c->vadContext < 0 ||
           static_cast<int64_t>(c->m) * (2 * static_cast<int64_t>(c->vadContext) + 1) > INT32_MAX / 128 ||
           static_cast<uint64_t>(c->m) * K * sizeof(float) > (1u << 28)) check = 6;
  if (check != 0) {
    printf("%s [%d] params error\r\n", "agcCfgCheck", check);
    return -1;
  }
  return 0;
}

// w[i] = sqrt(0.5 (1 - cos(2 pi (i + 1) / (L + 1)))): the square root of a symmetric Hann window
// of L + 2 points without its two zero end points.
float *agcHannSqrtNew(uint32_t L) {
  float *w = static_cast<float *>(platform_malloc(L * sizeof(float)));
  if (w == nullptr) return nullptr;
  const float twoPi = 6.283185f;
  // The window is applied before the forward and again after the inverse transform, so its square
  // weights the overlap-add; squares F points apart sum to nearly 1, which keeps the level steady
  // across frames.
  for (uint32_t i = 0; i < L; i++)
    w[i] = sqrtf(0.5f * (1.0f - cosf(twoPi * static_cast<float>(i + 1) / static_cast<float>(L + 1))));
  return w;
}

// h[i] = 0.54 - 0.46 cos(2 pi i / (L - 1)): the cosine in float, the combination in double.
float *agcHammingNew(uint32_t L) {
  // One point would make the divisor L - 1 zero. Any frameSize of at least 1 gives L >= 2.
  if (L < 2) return nullptr;
  float *h = static_cast<float *>(platform_malloc(L * sizeof(float)));
  if (h == nullptr) return nullptr;
  const float twoPi = 6.283185f;
  for (uint32_t i = 0; i < L; i++) {
    const float c = cosf(twoPi * static_cast<float>(i) / static_cast<float>(L - 1));
    h[i] = static_cast<float>(0.54 - 0.46 * static_cast<double>(c));
  }
  return h;
}

// Expects a frameSize that passed agcCfgCheck. Existing pointers are overwritten, not freed, so
// call agcCfgRelease before deriving again. After a failure the pointers not yet reached keep
// their old values, so they must start out null for agcCfgRelease to be usable.
int agcCfgDerive(AgcCfg *cfg) {
  const uint32_t L = 2 * static_cast<uint32_t>(cfg->frameSize);
  cfg->fftSize = static_cast<int32_t>(agcFftSizeGet(cfg->frameSize));
  cfg->binNum = cfg->fftSize / 2 + 1;
  cfg->hannSqrt = agcHannSqrtNew(L);
  if (cfg->hannSqrt == nullptr) return -1;
  cfg->hamming = agcHammingNew(L);
  if (cfg->hamming == nullptr) return -2;
  cfg->fft = agcFftNew(static_cast<uint32_t>(cfg->fftSize));
  if (cfg->fft == nullptr) return -3;
  return 0;
}

// Channel instances borrow these buffers, so delete them first. The record itself is not freed.
// With the pointers nulled, AGC_New refuses the record until agcCfgDerive has run again.
void agcCfgRelease(AgcCfg *cfg) {
  if (cfg == nullptr) return;
  platform_free(cfg->hamming);
  platform_free(cfg->hannSqrt);
  agcFftDelete(cfg->fft);
  cfg->hamming = nullptr;
  cfg->hannSqrt = nullptr;
  cfg->fft = nullptr;
}
