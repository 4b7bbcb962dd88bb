// Echo canceller API: sizing from the archive, creation in one block, per-frame feed with the
// PCM conversion, per-channel pops, reset and delete.
#include "aec/aec_api.h"

#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "aec/aec_cfg.h"
#include "aec/aec_core.h"
#include "aec/aec_mem.h"
#include "aec/aec_vad.h"
#include "dsp/dsp_pcm.h"
#include "platform/platform_alloc.h"

static int bytesPerSample(const aec_cfg *cfg) { return cfg->hdr ? 3 : 2; }

// Local bytes: locator, configuration, API record, output and pop frames, and with references
// the two-half float input and the core with all its sub-objects.
static uint32_t localSize(const aec_cfg *cfg) {
  const uint32_t M = cfg->micChan, R = cfg->refChan, S = cfg->frameShift;
  const uint32_t b = static_cast<uint32_t>(bytesPerSample(cfg));
  uint32_t n = mem_align8(sizeof(aec_mem_locator)) + mem_align8(sizeof(aec_cfg)) + mem_align8(sizeof(aec_api));
  n += mem_align8(b * M * S) + mem_align8(b * 2 * S);
  if (R > 0) n += mem_align8(2 * (M + R) * S * 4) + AEC_LocMemSizeGet(cfg);
  return n;
}

// Configuration as the sizing path sees it: defaults, the archive over them, the sizes derived.
static int sizingCfg(aec_cfg *cfg, const char *path, const char *fn) {
  aecCfgDefaultInit(cfg);
  aecCfgLoad(cfg, path);  // an unusable archive keeps the defaults
  aecCfgSizeDerive(cfg);
  return aecCfgCheck(cfg, fn);
}

uint32_t AEC_API_LocMemSizeGet(const char *path) {
  if (path == nullptr) {
    printf("%s [%d] params error\r\n", "AEC_API_LocMemSizeGet", 425);
    return 0;
  }
  aec_cfg cfg;
  if (sizingCfg(&cfg, path, "AEC_API_LocMemSizeGet") != 0) return 0;
  return localSize(&cfg);
}

uint32_t AEC_API_ShareMemSizeGet(const char *path) {
  if (path == nullptr) {
    printf("%s [%d] params error\r\n", "AEC_API_ShareMemSizeGet", 461);
    return 0;
  }
  aec_cfg cfg;
  if (sizingCfg(&cfg, path, "AEC_API_ShareMemSizeGet") != 0) return 0;
  return AEC_ShareMemSizeGet(&cfg);
}

uint32_t AEC_API_MemSizeGet(const char *path) {
  const uint32_t L = AEC_API_LocMemSizeGet(path);
  if (L == 0) return 0;
  return L + AEC_API_ShareMemSizeGet(path) + 8;  // 8: room to align the block start
}

static void fftRelease(aec_fft_pair *fft) {
  if (fft == nullptr) return;
  dspFftDelete(fft->fwd);
  dspFftDelete(fft->inv);
  dspCfftDelete(fft->cfwd);
  dspCfftDelete(fft->cinv);
  platform_free(fft);
}

static aec_api *createFail(int step, aec_fft_pair *fft, void *owned) {
  if (step != 0) mem_err_banner("AEC_API_SetMem_new", step);
  printf("%s [%d] fail\r\n", "AEC_API_SetMem_new", 616);
  fftRelease(fft);
  platform_free(owned);
  return nullptr;
}

aec_api *AEC_API_SetMem_new(const char *path, void *mem, uint32_t len) {
  if (path == nullptr) {
    printf("%s [%d] params error\r\n", "AEC_API_SetMem_new", 532);
    return nullptr;
  }
  aec_cfg sz;
  if (sizingCfg(&sz, path, "AEC_API_SetMem_new") != 0) return nullptr;
  const uint32_t L = localSize(&sz);
  const uint32_t H = AEC_ShareMemSizeGet(&sz);

  void *owned = nullptr;
  uint8_t *block;
  if (mem == nullptr || len == 0) {
    owned = platform_calloc(1, static_cast<size_t>(L) + H + 8);
    if (owned == nullptr) return nullptr;
    block = static_cast<uint8_t *>(owned);
  } else {
    const uintptr_t pad = (8 - (reinterpret_cast<uintptr_t>(mem) & 7u)) & 7u;
    if (static_cast<uint64_t>(len) < static_cast<uint64_t>(L) + H + pad) {
      printf("%s [%d] memory size is too small %d(%d + %d)\r\n", "AEC_API_SetMem_new", 553, (int)len, (int)L,
             (int)H);
      return nullptr;
    }
    memset(mem, 0, len);
    block = static_cast<uint8_t *>(mem);
  }

  uint8_t *base = block + ((8 - (reinterpret_cast<uintptr_t>(block) & 7u)) & 7u);
  aec_mem_locator *loc = reinterpret_cast<aec_mem_locator *>(base);
  const uint32_t locSelf = mem_align8(sizeof(aec_mem_locator));
  loc->locBase = base + locSelf;
  loc->locTotal = L - locSelf;
  loc->locOffset = 0;
  loc->shBase = loc->locBase + loc->locTotal;
  loc->shTotal = H;
  loc->shOffset = 0;

  aec_cfg *cfg = static_cast<aec_cfg *>(aec_memLocatorGet(loc, sizeof(aec_cfg), 1));
  if (cfg == nullptr) return createFail(569, nullptr, owned);
  aecCfgDefaultInit(cfg);
  aecCfgLoad(cfg, path);
  aecCfgDerive(cfg);
  // The archive is read again here; a text changed since the sizing must still be one that runs.
  if (aecCfgCheck(cfg, "AEC_API_SetMem_new") != 0) return createFail(0, nullptr, owned);
  // Only the core transforms: a pass-through (no references) has no transform to set up, and
  // its frame size need not be one a transform takes, as its sizing does not ask for one.
  aec_fft_pair *fft = nullptr;
  if (cfg->refChan > 0) {
    fft = static_cast<aec_fft_pair *>(platform_calloc(1, sizeof(aec_fft_pair)));
    if (fft != nullptr) fft->fwd = dspFftNew(cfg->fftSize, 0);
    if (fft == nullptr || fft->fwd == nullptr) {
      printf("KISS fft config alloc fail.\n");
      return createFail(0, fft, owned);
    }
    fft->inv = dspFftNew(cfg->fftSize, 1);
    if (fft->inv == nullptr) {
      printf("KISS ifft config alloc fail.\n");
      return createFail(0, fft, owned);
    }
    if (cfg->refChan >= 2) {  // the paired gradient constraint's complex transforms
      fft->cfwd = dspCfftNew(cfg->fftSize, 0);
      fft->cinv = dspCfftNew(cfg->fftSize, 1);
      if (fft->cfwd == nullptr || fft->cinv == nullptr) {
        printf("complex fft config alloc fail.\n");
        return createFail(0, fft, owned);
      }
    }
  }
  cfg->fft = fft;

  const uint32_t M = cfg->micChan, R = cfg->refChan, S = cfg->frameShift;
  const uint32_t b = static_cast<uint32_t>(bytesPerSample(cfg));
  aec_api *api = static_cast<aec_api *>(aec_memLocatorGet(loc, sizeof(aec_api), 1));
  if (api == nullptr) return createFail(585, fft, owned);
  memset(api, 0, sizeof *api);
  api->blockBytes = static_cast<uint8_t>(cfg->wavChan * b);
  api->inputHalf = 0;
  api->outFrame = static_cast<uint8_t *>(aec_memLocatorGet(loc, b * M * S, 1));
  if (api->outFrame == nullptr) return createFail(591, fft, owned);
  api->popFrame = static_cast<uint8_t *>(aec_memLocatorGet(loc, b * 2 * S, 1));
  if (api->popFrame == nullptr) return createFail(594, fft, owned);
  if (R > 0) {
    api->floatIn = static_cast<float *>(aec_memLocatorGet(loc, 2 * (M + R) * S * 4, 1));
    if (api->floatIn == nullptr) return createFail(599, fft, owned);
    api->core = AEC_New(cfg, loc);
    if (api->core == nullptr) return createFail(603, fft, owned);
  }
  api->loc = loc;
  api->cfg = cfg;
  api->ownedBlock = owned;
  return api;
}

aec_api *AEC_API_New(const char *path) {
  if (path == nullptr) {
    printf("%s [%d] params error\r\n", "AEC_API_New", 666);
    return nullptr;
  }
  aec_api *api = AEC_API_SetMem_new(path, nullptr, 0);
  if (api == nullptr) printf("%s [%d] fail\r\n", "AEC_API_New", 673);
  return api;
}

void AEC_API_ProcFuncRegister(aec_api *api, aec_proc_func cb, void *user) {
  if (api == nullptr || cb == nullptr) {
    printf("%s [%d] params error\r\n", "AEC_API_ProcFuncRegister", 885);
    return;
  }
  api->callback = cb;
  api->user = user;
}

// x[n] = sample n of one channel of interleaved PCM, in[n * stride] its first byte, for n < S: a
// strided pass per channel, with the sample width a constant of each loop so that it vectorises.
static void channelToFloat(float *__restrict x, const uint8_t *__restrict in, int stride, int S, int b) {
  if (b == 2) {
    for (int n = 0; n < S; n++) x[n] = static_cast<float>(dspPcmRead(in + n * stride, 2));
  } else {
    for (int n = 0; n < S; n++) x[n] = static_cast<float>(dspPcmRead(in + n * stride, 3));
  }
}

int8_t aecApiChannDataPartition(aec_api *api, const void *data, int count) {
  if (api == nullptr || data == nullptr || count <= 0 || count % api->blockBytes != 0) return -1;
  const aec_cfg *cfg = api->cfg;
  const int F = count / api->blockBytes;
  // Exactly one frame: the float input and the output frame hold frameShift samples per channel.
  if (F != cfg->frameShift) return -1;
  const int M = cfg->micChan, R = cfg->refChan, W = cfg->wavChan, S = cfg->frameShift;
  const int b = bytesPerSample(cfg);
  const uint8_t *in = static_cast<const uint8_t *>(data);

  if (R == 0) {
    if (api->callback == nullptr) return 0;
    if (M == W) {
      api->callback(data, count, api->user, b);
      return 0;
    }
    for (int n = 0; n < F; n++) memcpy(api->outFrame + n * b * M, in + n * api->blockBytes, static_cast<size_t>(b * M));
    api->callback(api->outFrame, F * b * M, api->user, b);
    return 0;
  }

  if (api->floatIn == nullptr || api->core == nullptr) {
    printf("%s [%d] params error\r\n", "aecApiChannDataPartition", 710);
    return -1;
  }
  float *x = api->floatIn + api->inputHalf * (M + R) * S;
  api->inputHalf ^= 1u;
  for (int k = 0; k < M; k++) channelToFloat(x + k * S, in + k * b, api->blockBytes, S, b);
  for (int j = 0; j < R; j++) channelToFloat(x + (M + j) * S, in + (W - R + j) * b, api->blockBytes, S, b);
  AEC_Feed(api->core, x);

  if (api->callback != nullptr) {
    AEC_FrameOut(api->core, api->outFrame);
    // the whole frame's bytes, which pass 16 bits from 64 microphones of 512 16-bit samples
    api->callback(api->outFrame, M * S * b, api->user, b);
  }
  return 0;
}

int AEC_API_ChanDataPop(aec_api *api, void *out, int channel, int type) {
  if (api == nullptr || out == nullptr || channel < 0 || channel >= api->cfg->micChan) {
    printf("%s [%d] params error\r\n", "AEC_API_ChanDataPop", 916);
    return -1;
  }
  if (api->core == nullptr) return -1;  // pass-through keeps no processed channel to give out
  aec_cfg *cfg = api->cfg;
  uint8_t *dst = static_cast<uint8_t *>(out);
  if (type != 4) {
    AEC_DataPop(api->core, dst, channel, type);
    return 0;
  }
  const int S = cfg->frameShift, b = bytesPerSample(cfg);
  AEC_DataPop(api->core, api->popFrame, channel, 3);
  uint8_t flag = 0;
  aec_vad *vad = api->core->vad[channel];
  if (vad != nullptr) AEC_VAD_Pop(vad, &flag);
  // marker: the gain controller's full scale (32767, or 2097151 in 3 bytes) while the frame is
  // far-end only; any nonzero flag sets the 16-bit marker, only flag 1 the 3-byte one
  const bool on = b == 2 ? flag != 0 : flag == 1;
  uint8_t marker[3];
  dspPcmWrite(marker, on ? agcFullScale(b) : 0, b);
  const uint8_t *src = api->popFrame;
  if (b == 2) {
    for (int n = 0; n < S; n++) {
      dst[4 * n] = src[2 * n];
      dst[4 * n + 1] = src[2 * n + 1];
      dst[4 * n + 2] = marker[0];
      dst[4 * n + 3] = marker[1];
    }
  } else {
    for (int n = 0; n < S; n++) {
      memcpy(dst + 6 * n, src + 3 * n, 3);
      memcpy(dst + 6 * n + 3, marker, 3);
    }
  }
  return 0;
}

int AEC_API_VadPop(aec_api *api, uint8_t *out, int channel) {
  if (api == nullptr || out == nullptr || channel < 0 || channel >= api->cfg->micChan) {
    printf("%s [%d] params error\r\n", "AEC_API_VadPop", 970);
    return -1;
  }
  *out = 0;
  if (api->core != nullptr && api->core->vad[channel] != nullptr) AEC_VAD_Pop(api->core->vad[channel], out);
  return 0;
}

void AEC_API_Reset(aec_api *api) {
  if (api == nullptr) return;
  const aec_cfg *cfg = api->cfg;
  memset(api->outFrame, 0, static_cast<size_t>(bytesPerSample(cfg)) * cfg->micChan * cfg->frameShift);
  if (api->core != nullptr) AEC_Reset(api->core);
}

void AEC_API_Delete(aec_api *api) {
  if (api == nullptr) {
    printf("%s [%d] params error\r\n", "AEC_API_Delete", 1037);
    return;
  }
  AEC_Delete(api->core);
  fftRelease(api->cfg->fft);
  api->cfg->fft = nullptr;
  platform_free(api->ownedBlock);  // a caller's block stays the caller's
}

int AEC_API_FrameSizeGet(const aec_api *api) { return api != nullptr ? api->cfg->frameShift : 0; }
int AEC_API_BlockSize(const aec_api *api) { return api != nullptr ? api->blockBytes : 0; }
int AEC_API_MicNum(const aec_api *api) { return api != nullptr ? api->cfg->micChan : 0; }
int AEC_API_WavChan(const aec_api *api) { return api != nullptr ? api->cfg->wavChan : 0; }
int AEC_API_Hdr(const aec_api *api) { return api != nullptr ? api->cfg->hdr : 0; }
const char *AEC_API_Version(void) { return "V4.0.6 2020-01-02 16:07:28"; }
