// Echo-and-gain pipeline: one block holds the header and both processors; the voip path moves
// each echo-canceller frame's voice-call pair through the frame queue into gain-controller frames.
#include "pipeline/aec_agc.h"

#include <stdio.h>
#include <string.h>

#include <new>

#include "aec/aec_api.h"
#include "agc/agc_api.h"
#include "pipeline/frame_queue.h"
#include "platform/platform_alloc.h"
#include "toolkit/mem_place.h"

static const char kVersion[] = "V1.0.5 2020-01-02 16:24:13";

// The queue has 2^4 slots. The pipeline fills and drains it on one thread, so one echo-canceller
// frame may complete at most 15 gain-controller frames: the slot being filled must never have to
// wait for a 16th pop that nobody would make.
static const uint8_t kQueueLog2 = 4;
static const uint32_t kMaxFramesPerPush = 15;

// header size H, a multiple of 8 so that the echo canceller's region starts aligned
static const uint32_t kHeaderBytes = static_cast<uint32_t>(mem_align8(sizeof(AEC_AGC)));

extern "C" int aecDataPopProc(const void *data, int len, void *user, int bytesPerSample);
extern "C" int agcDataPopProc(const void *data, int len, void *user);

static uint32_t aecBytes(const char *aecPath) { return aecPath != nullptr ? AEC_API_MemSizeGet(aecPath) : 0; }

static uint32_t agcBytes(const char *agcPath) {
  if (agcPath == nullptr) return 0;
  int g = AGC_API_MemSizeGet(agcPath);
  return g > 0 ? static_cast<uint32_t>(g) : 0;
}

// Builds the processors in the regions after the header (e and g bytes), the voip pair buffer,
// the queue and the gain controller's input frame. 0, or the source line of the failed step.
static int buildParts(AEC_AGC *p, const char *aecPath, const char *agcPath, uint32_t e, uint32_t g) {
  uint8_t *aecRegion = reinterpret_cast<uint8_t *>(p) + kHeaderBytes;
  uint8_t *agcRegion = reinterpret_cast<uint8_t *>(mem_align_ptr8(reinterpret_cast<char *>(aecRegion + e)));
  int aecHdr = 0;
  uint32_t aecFrame = 0;
  if (p->aecFlag) {
    if (e == 0) return __LINE__;  // sizing refused the archive; a zero length would mean "allocate"
    p->aecApi = AEC_API_SetMem_new(aecPath, aecRegion, e);
    if (p->aecApi == nullptr) return __LINE__;
    aecHdr = AEC_API_Hdr(p->aecApi);
    AEC_API_ProcFuncRegister(p->aecApi, aecDataPopProc, p);
    aecFrame = static_cast<uint32_t>(AEC_API_FrameSizeGet(p->aecApi));
    // the voip pair: channel 0 and the far-end marker, 16-bit or 3-byte samples
    p->aecOutBuf = static_cast<uint8_t *>(platform_calloc(static_cast<size_t>(aecFrame) * 2 * (aecHdr ? 3 : 2), 1));
    if (p->aecOutBuf == nullptr) return __LINE__;
  }
  if (!p->agcFlag) return 0;

  p->agcApi = AGC_API_New(agcPath, agcRegion, g);
  if (p->agcApi == nullptr) return __LINE__;
  if (p->aecFlag && AGC_API_Hdr(p->agcApi) != aecHdr) return __LINE__;
  AGC_API_ProcFuncRegister(p->agcApi, agcDataPopProc, p);
  if (!p->aecFlag) return 0;

  int32_t agcFrame = AGC_API_FrameSizeGet(p->agcApi);
  int32_t agcBlock = AGC_API_BlockSize(p->agcApi);
  // a queue sample is one gain-controller input sample taken from the voip pair: a wider one
  // would read past the pair's buffer
  if (agcFrame < 1 || agcFrame > UINT16_MAX || aecFrame > UINT16_MAX) return __LINE__;
  if (agcBlock != 2 * (aecHdr ? 3 : 2)) return __LINE__;
  if (aecFrame > kMaxFramesPerPush * static_cast<uint32_t>(agcFrame)) return __LINE__;
  p->frameQueue = frame_queue_new(kQueueLog2, static_cast<uint16_t>(agcFrame), static_cast<uint16_t>(agcBlock), 0, 1);
  if (p->frameQueue == nullptr) return __LINE__;
  frame_queue_reset(p->frameQueue);
  p->agcInBuf = static_cast<uint8_t *>(platform_calloc(static_cast<size_t>(agcFrame) * agcBlock, 1));
  if (p->agcInBuf == nullptr) return __LINE__;
  return 0;
}

// Places the header at the block's first 8-byte boundary and builds the processors after it.
// fn names the creating operation in the diagnostics.
static AEC_AGC *build(const char *fn, const char *aecPath, const char *agcPath, void *mem, uint32_t size) {
  if (aecPath == nullptr && agcPath == nullptr) {
    printf("%s [%d] params error\r\n", fn, __LINE__);
    return nullptr;
  }
  uint32_t e = aecBytes(aecPath);
  uint32_t g = agcBytes(agcPath);
  uint32_t total = kHeaderBytes + e + g;
  printf("%s [%d] uiTotalMemSize %d(%d + %d)\r\n", fn, __LINE__, static_cast<int>(total),
         static_cast<int>(e), static_cast<int>(g));

  uint8_t *base;
  void *owned = nullptr;
  if (mem != nullptr && size > 0) {
    // the header starts at the first 8-byte boundary, so a misaligned block also needs the bytes
    // skipped to reach it
    uintptr_t skip = static_cast<uintptr_t>(mem_align_ptr8(static_cast<char *>(mem)) - static_cast<char *>(mem));
    if (size < total || size - total < skip) {
      printf("%s [%d] memory size is too small %d(%d + %d)\r\n", fn, __LINE__, static_cast<int>(size),
             static_cast<int>(e), static_cast<int>(g));
      return nullptr;
    }
    memset(mem, 0, size);
    base = static_cast<uint8_t *>(mem);
  } else {
    owned = platform_calloc(1, static_cast<size_t>(total) + 8);
    if (owned == nullptr) {
      printf("%s [%d] fail\r\n", fn, __LINE__);
      return nullptr;
    }
    base = static_cast<uint8_t *>(owned);
  }

  AEC_AGC *p = new (mem_align_ptr8(reinterpret_cast<char *>(base))) AEC_AGC{};
  p->memBase = owned;
  p->aecFlag = aecPath != nullptr;
  p->agcFlag = agcPath != nullptr;
  p->voipSwitch = p->aecFlag && p->agcFlag;
  int line = buildParts(p, aecPath, agcPath, e, g);
  if (line != 0) {
    printf("%s [%d] fail\r\n", fn, line);
    AEC_AGC_Delete(p);
    return nullptr;
  }
  return p;
}

extern "C" AEC_AGC *AEC_AGC_New(const char *aecPath, const char *agcPath) {
  return build("AEC_AGC_New", aecPath, agcPath, nullptr, 0);
}

extern "C" AEC_AGC *AEC_AGC_New2(const char *aecPath, const char *agcPath, void *mem, uint32_t size) {
  return build("AEC_AGC_New2", aecPath, agcPath, mem, size);
}

extern "C" uint32_t AEC_AGC_MemSizeGet(const char *aecPath, const char *agcPath) {
  return kHeaderBytes + 8 + aecBytes(aecPath) + agcBytes(agcPath);
}

extern "C" void AEC_AGC_CbFuncRegister(AEC_AGC *p, AEC_AGC_CbFunc aecCb, AEC_AGC_CbFunc voipCb, void *userData) {
  if (p == nullptr) {
    printf("%s [%d] params error\r\n", __func__, __LINE__);
    return;
  }
  p->aecCbFunc = aecCb;
  p->voipCbFunc = voipCb;
  p->userData = userData;
}

extern "C" int8_t AEC_AGC_Feed(AEC_AGC *p, const void *data, int len) {
  if (p == nullptr || data == nullptr || len <= 0) {
    printf("%s [%d] params error (%p %p %d)\r\n", __func__, __LINE__, static_cast<void *>(p), data, len);
    return -1;
  }
  if (p->aecFlag) {
    aecApiChannDataPartition(p->aecApi, data, len);
  } else {
    AGC_API_Feed(p->agcApi, data, static_cast<uint32_t>(len));
  }
  return 0;
}

// Called by the echo canceller once per processed frame, inside aecApiChannDataPartition.
extern "C" int aecDataPopProc(const void *data, int len, void *user, int) {
  AEC_AGC *p = static_cast<AEC_AGC *>(user);
  if (p == nullptr) return -1;
  if (p->aecCbFunc != nullptr) p->aecCbFunc(data, len, p->userData);  // aec before voip
  if (!p->voipSwitch || !p->agcFlag || p->voipCbFunc == nullptr) return 0;

  int iRes = AEC_API_ChanDataPop(p->aecApi, p->aecOutBuf, 0, 4);
  if (iRes != 0) {
    printf("%s [%d] iRes=%d\r\n", "aecDataPopProc", __LINE__, iRes);
    return 0;
  }
  frame_queue_push(p->frameQueue, p->aecOutBuf, static_cast<uint16_t>(AEC_API_FrameSizeGet(p->aecApi)));
  uint16_t bytes = static_cast<uint16_t>(AGC_API_FrameSizeGet(p->agcApi) * AGC_API_BlockSize(p->agcApi));
  // every gain-controller frame the push completed; the remainder waits in the queue
  while (frame_queue_pop(p->frameQueue, p->agcInBuf) == 0) AGC_API_Feed(p->agcApi, p->agcInBuf, bytes);
  return 0;
}

// Called by the gain controller once per fed frame, inside AGC_API_Feed.
extern "C" int agcDataPopProc(const void *data, int len, void *user) {
  AEC_AGC *p = static_cast<AEC_AGC *>(user);
  if (p != nullptr && p->voipCbFunc != nullptr) p->voipCbFunc(data, len, p->userData);
  return 0;
}

extern "C" void AEC_AGC_Reset(AEC_AGC *p) {
  if (p == nullptr) {
    printf("%s [%d] params error\r\n", __func__, __LINE__);
    return;
  }
  if (p->aecFlag) AEC_API_Reset(p->aecApi);
  if (p->agcFlag) AGC_API_Reset(p->agcApi);
  if (p->aecFlag && p->agcFlag) frame_queue_reset(p->frameQueue);  // a partial voip frame is dropped
}

extern "C" int AEC_AGC_VoipSwitch(AEC_AGC *p, uint8_t choice) {
  if (p == nullptr || !p->aecFlag || !p->agcFlag) return -1;
  p->voipSwitch = choice != 0;
  return 0;
}

extern "C" void AEC_AGC_Delete(AEC_AGC *p) {
  if (p == nullptr) {
    printf("%s [%d] params error\r\n", __func__, __LINE__);
    return;
  }
  // every step skips what was never built, so a partly built pipeline is freed as well
  if (p->aecApi != nullptr) AEC_API_Delete(p->aecApi);
  if (p->agcApi != nullptr) AGC_API_Delete(p->agcApi);
  frame_queue_delete(p->frameQueue);
  platform_free(p->agcInBuf);
  platform_free(p->aecOutBuf);
  void *owned = p->memBase;  // the header lives in this block: free it last
  p->~AEC_AGC();
  platform_free(owned);
}

extern "C" const char *AEC_AGC_Version(void) { return kVersion; }

extern "C" int AEC_AGC_FrameSizeGet(AEC_AGC *p) {
  if (p == nullptr) return 0;
  return p->aecFlag ? AEC_API_FrameSizeGet(p->aecApi) : AGC_API_FrameSizeGet(p->agcApi);
}

extern "C" int AEC_AGC_BlockSize(AEC_AGC *p) {
  if (p == nullptr) return 0;
  return p->aecFlag ? AEC_API_BlockSize(p->aecApi) : static_cast<int16_t>(AGC_API_BlockSize(p->agcApi));
}

extern "C" int AEC_AGC_MicNum(AEC_AGC *p) {
  if (p == nullptr) return 0;
  return p->aecFlag ? AEC_API_MicNum(p->aecApi) : AGC_API_MicNum(p->agcApi);
}

extern "C" int AEC_AGC_WavChan(AEC_AGC *p) {
  if (p == nullptr) return 0;
  return p->aecFlag ? AEC_API_WavChan(p->aecApi) : AGC_API_WavChan(p->agcApi);
}

extern "C" int AEC_AGC_Hdr(AEC_AGC *p) {
  if (p == nullptr) return 0;
  return p->aecFlag ? AEC_API_Hdr(p->aecApi) : AGC_API_Hdr(p->agcApi);
}
