// agc/agc_api.cpp: memory plan, PCM conversion, far-end flags and channel fan-out of the
// exported gain controller.
#include "agc/agc_api.h"

#include <cstdio>
#include <cstring>

#include "agc/agc_cfg.h"
#include "agc/agc_core.h"
#include "agc/agc_handle.h"
#include "toolkit/mem_place.h"
#include "dsp/dsp_pcm.h"
#include "platform/platform_alloc.h"

const char *AGC_API_Version(void) { return "V2.0.6 2020-01-02 16:14:57"; }

static uint32_t agcSampleBytes(const AgcCfg *cfg) { return cfg->hdr == 1 ? 3u : 2u; }

// Plan: cfg, handle, output frame, channel scratch, mic pointers, mic buffers, ref flags,
// instance pointers, instances; every region 8-aligned, plus 8 bytes to align the block start.
static uint64_t agcPlanSize(const AgcCfg *cfg) {
  const uint64_t F = static_cast<uint64_t>(cfg->frameSize), bps = agcSampleBytes(cfg);
  const uint64_t mics = static_cast<uint64_t>(cfg->micNum), refs = static_cast<uint64_t>(cfg->refNum);
  uint64_t size = mem_align8(sizeof(AgcCfg)) + mem_align8(sizeof(AgcHandle));
  size += mem_align8(F * mics * bps) + mem_align8(F * bps);
  size += mem_align8(mics * sizeof(float *)) + mics * mem_align8(F * sizeof(float));
  size += mem_align8(refs) + mem_align8(mics * sizeof(AgcInst *));
  size += mics * static_cast<uint64_t>(agcInstMemSizeGet(cfg));
  return size + 8;
}

int AGC_API_MemSizeGet(const char *binPath) {
  AgcCfg cfg;
  AgcCfg *pc = &cfg;
  agc_defaultCfg_init(&pc, 0);
  if (binPath == nullptr || agcCfgLoad(&cfg, binPath) != 0) {
    printf("%s %d get config info fail\r\n", __FILE__, __LINE__);
    return 0;
  }
  if (agcCfgCheck(&cfg) != 0) return 0;
  const uint64_t size = agcPlanSize(&cfg);
  if (size > INT32_MAX) {
    printf("%s [%d] params error\r\n", "AGC_API_MemSizeGet", 1);
    return 0;
  }
  return static_cast<int>(size);
}

void *AGC_API_New(const char *binPath, void *mem, uint32_t memLen) {
  const int size = AGC_API_MemSizeGet(binPath);
  if (size == 0) return nullptr;
  // The detectors read their weights from the path kept in the record; a path cut to fit would
  // name another file.
  if (strlen(binPath) >= AGC_BIN_PATH_LEN) {
    printf("%s archive path longer than %d bytes\r\n", "AGC_API_New", AGC_BIN_PATH_LEN - 1);
    return nullptr;
  }
  int32_t selfAlloc = 0;
  char *base;
  if (mem == nullptr || memLen == 0) {
    base = static_cast<char *>(platform_calloc(1, static_cast<size_t>(size)));
    if (base == nullptr) return nullptr;
    selfAlloc = 1;
  } else {
    if (memLen < static_cast<uint32_t>(size)) return nullptr;
    base = static_cast<char *>(mem);
    memset(base, 0, memLen);
  }
  char *cur = mem_align_ptr8(base);
  AgcCfg *cfg = reinterpret_cast<AgcCfg *>(cur);
  cur += mem_align8(sizeof(AgcCfg));
  agc_defaultCfg_init(&cfg, 0);
  // The archive can change between the two reads; the second one must still fit the block.
  if (agcCfgLoad(cfg, binPath) != 0 || agcCfgCheck(cfg) != 0 || agcPlanSize(cfg) > static_cast<uint64_t>(size)) {
    printf("%s %d get config info fail\r\n", __FILE__, __LINE__);
    if (selfAlloc) platform_free(base);
    return nullptr;
  }
  AgcHandle *h = reinterpret_cast<AgcHandle *>(cur);
  cur += mem_align8(sizeof(AgcHandle));
  h->cfg = cfg;
  h->selfAlloc = selfAlloc;
  h->memBase = base;
  const int derived = agcCfgDerive(cfg);
  if (derived != 0) {
    if (derived == -1) printf("Hanning window create fail.\r\n");
    if (derived == -3) printf("NE10 alloc fail");
    AGC_API_Delete(h);
    return nullptr;
  }
  const uint32_t F = static_cast<uint32_t>(cfg->frameSize);
  memcpy(cfg->binPath, binPath, strlen(binPath) + 1);
  const uint32_t bps = agcSampleBytes(cfg), mics = static_cast<uint32_t>(cfg->micNum);
  h->blockBytes = static_cast<int32_t>(static_cast<uint32_t>(cfg->wavChan) * bps);
  h->memLen = memLen;
  h->func = nullptr;
  h->user = nullptr;
  h->outBuf = reinterpret_cast<uint8_t *>(cur);
  cur += mem_align8(static_cast<size_t>(F) * mics * bps);
  h->chanBuf = reinterpret_cast<uint8_t *>(cur);
  cur += mem_align8(static_cast<size_t>(F) * bps);
  h->micBuf = reinterpret_cast<float **>(cur);
  cur += mem_align8(mics * sizeof(float *));
  for (uint32_t i = 0; i < mics; i++) {
    h->micBuf[i] = reinterpret_cast<float *>(cur);
    cur += mem_align8(F * sizeof(float));
  }
  h->refFlags = reinterpret_cast<uint8_t *>(cur);
  cur += mem_align8(static_cast<size_t>(cfg->refNum));
  h->inst = reinterpret_cast<AgcInst **>(cur);
  cur += mem_align8(mics * sizeof(AgcInst *));
  void *cursor = cur;
  for (uint32_t i = 0; i < mics; i++) {
    h->inst[i] = AGC_New(cfg, &cursor, static_cast<int16_t>(i));
    if (h->inst[i] == nullptr) {
      AGC_API_Delete(h);
      return nullptr;
    }
  }
  return h;
}

void AGC_API_ProcFuncRegister(void *handle, AgcProcFunc func, void *user) {
  AgcHandle *h = static_cast<AgcHandle *>(handle);
  if (h == nullptr) return;
  h->func = func;
  h->user = user;
}

// 24-bit samples are byte0 | byte1 << 8 | sign-extended byte2 << 16.
float agcPcmRead(const uint8_t *p, uint32_t bps) { return static_cast<float>(dspPcmRead(p, static_cast<int>(bps))); }

// trunc(FS y) in two's complement; |y| <= 1 keeps it within +-FS, so 16-bit never holds -32768.
void agcPcmWrite(uint8_t *p, uint32_t bps, float FS, float y) {
  dspPcmWrite(p, static_cast<int32_t>(FS * y), static_cast<int>(bps));
}

// Channel c of F interleaved samples of bps bytes (chans per sample frame) as raw values; bps is
// a constant in each instance, so the per-sample read has no branch.
template <uint32_t bps>
static void agcChanRead(const uint8_t *in, uint32_t chans, uint32_t c, uint32_t F, float *x) {
  for (uint32_t j = 0; j < F; j++) x[j] = agcPcmRead(in + (j * chans + c) * bps, bps);
}

// sum_j x_j / FS over channel c, in sample order, each quotient a float.
template <uint32_t bps>
static double agcChanSum(const uint8_t *in, uint32_t chans, uint32_t c, uint32_t F, float invFS) {
  double sum = 0.0;
  for (uint32_t j = 0; j < F; j++) sum += static_cast<double>(agcPcmRead(in + (j * chans + c) * bps, bps) * invFS);
  return sum;
}

// The output of channel i into the interleaved frame of mics channels, through the channel's
// scratch: F samples of bps bytes.
template <uint32_t bps>
static void agcChanWrite(uint8_t *out, uint8_t *scratch, uint32_t mics, uint32_t i, uint32_t F, float FS, const float *y) {
  for (uint32_t j = 0; j < F; j++) agcPcmWrite(scratch + j * bps, bps, FS, y[j]);
  if (mics == 1) {
    memcpy(out, scratch, static_cast<size_t>(F) * bps);  // one channel: the frame is the scratch
    return;
  }
  for (uint32_t j = 0; j < F; j++) memcpy(out + (j * mics + i) * bps, scratch + j * bps, bps);
}

int16_t AGC_API_Feed(void *handle, const void *pcm, uint32_t len) {
  AgcHandle *h = static_cast<AgcHandle *>(handle);
  if (h == nullptr || pcm == nullptr) return -1;
  const AgcCfg *cfg = h->cfg;
  const uint32_t F = static_cast<uint32_t>(cfg->frameSize), bps = agcSampleBytes(cfg);
  if (len / static_cast<uint32_t>(h->blockBytes) != F) return -1;
  const uint8_t *in = static_cast<const uint8_t *>(pcm);
  const uint32_t chans = static_cast<uint32_t>(cfg->wavChan), mics = static_cast<uint32_t>(cfg->micNum);
  const uint32_t refs = static_cast<uint32_t>(cfg->refNum);
  for (uint32_t c = 0; c < mics; c++) {
    if (bps == 2) agcChanRead<2>(in, chans, c, F, h->micBuf[c]);
    else agcChanRead<3>(in, chans, c, F, h->micBuf[c]);
  }
  if (cfg->useAecRefvadFlag != 0) {
    // The flag channel holds FS while the far end is active: flag = active in more than a fifth
    // of the frame, sum_j x_j / FS > 0.2 F.
    const float invFS = 1.0f / static_cast<float>(agcFullScale(static_cast<int>(bps)));
    const double thr = static_cast<double>(0.2f * static_cast<float>(F));
    for (uint32_t r = 0; r < refs; r++) {
      const uint32_t c = chans - refs + r;
      const double sum = bps == 2 ? agcChanSum<2>(in, chans, c, F, invFS) : agcChanSum<3>(in, chans, c, F, invFS);
      h->refFlags[r] = sum > thr ? 1 : 0;
    }
  }
  for (uint32_t i = 0; i < mics; i++) {
    if (cfg->useAecRefvadFlag != 0 && i < refs) AGC_RefVadSet(h->inst[i], h->refFlags[i]);
    AGC_Feed(h->inst[i], h->micBuf[i]);
  }
  if (h->func == nullptr) return 0;
  const float FS = static_cast<float>(agcFullScale(static_cast<int>(bps)));
  for (uint32_t i = 0; i < mics; i++) {
    if (bps == 2) agcChanWrite<2>(h->outBuf, h->chanBuf, mics, i, F, FS, h->inst[i]->syn);
    else agcChanWrite<3>(h->outBuf, h->chanBuf, mics, i, F, FS, h->inst[i]->syn);
  }
  h->func(h->outBuf, static_cast<int>(F * mics * bps), h->user);
  return 0;
}

void AGC_API_Reset(void *handle) {
  AgcHandle *h = static_cast<AgcHandle *>(handle);
  if (h == nullptr) return;
  for (int i = 0; i < h->cfg->micNum; i++) AGC_Reset(h->inst[i]);
}

void AGC_API_Delete(void *handle) {
  AgcHandle *h = static_cast<AgcHandle *>(handle);
  if (h == nullptr) return;
  AgcCfg *cfg = h->cfg;
  agcCfgRelease(cfg);
  if (h->inst != nullptr)
    for (int i = 0; i < cfg->micNum; i++) AGC_Delete(h->inst[i]);
  if (h->selfAlloc) platform_free(h->memBase);
}

int32_t AGC_API_FrameSize(void *handle) {
  AgcHandle *h = static_cast<AgcHandle *>(handle);
  return h == nullptr ? 0 : h->cfg->frameSize;
}
int32_t AGC_API_FrameSizeGet(void *handle) { return AGC_API_FrameSize(handle); }
int32_t AGC_API_BlockSize(void *handle) {
  AgcHandle *h = static_cast<AgcHandle *>(handle);
  return h == nullptr ? 0 : h->blockBytes;
}
int32_t AGC_API_MicNum(void *handle) {
  AgcHandle *h = static_cast<AgcHandle *>(handle);
  return h == nullptr ? 0 : h->cfg->micNum;
}
int32_t AGC_API_WavChan(void *handle) {
  AgcHandle *h = static_cast<AgcHandle *>(handle);
  return h == nullptr ? 0 : h->cfg->wavChan;
}
int8_t AGC_API_Hdr(void *handle) {
  AgcHandle *h = static_cast<AgcHandle *>(handle);
  return h == nullptr ? 0 : h->cfg->hdr;
}
