// pipeline/aec_agc.h: the echo-and-gain pipeline. Takes one frame of interleaved PCM per feed
// (AEC_AGC_BlockSize x AEC_AGC_FrameSizeGet bytes), runs the echo canceller and, on the voip path,
// re-blocks its two-channel voice-call frame (channel 0 and the far-end marker) into the gain
// controller's frames; the aec and voip outputs reach the callbacks synchronously inside
// AEC_AGC_Feed, the aec frame before the voip frames it completes. Either processor may be absent.
// Memory: one block (the header, then both processors at 8-byte boundaries) allocated here or
// given by the caller, plus the frame queue and two frame buffers; nothing per frame. One thread
// at a time. Creation returns null, Feed -1 on bad arguments; diagnostics go to standard output.
// Not the aec_agc record of jni/aec_agc_handle.h, which is one Java handle and owns an engine.
#pragma once
#include <stdint.h>

extern "C" {

struct aec_api;
struct frame_queue;

/* data: one output frame of len bytes, valid during the call; the result is not used. */
typedef int (*AEC_AGC_CbFunc)(const void *data, int len, void *userData);

typedef struct AEC_AGC {
  uint8_t aecFlag;                 /* built with an echo canceller */
  uint8_t agcFlag;                 /* built with a gain controller */
  uint8_t voipSwitch;              /* voip path runs; initially 1 exactly with both */
  void *memBase;                   /* allocation owned by the pipeline; null in caller memory */
  struct frame_queue *frameQueue;  /* only with both processors; owned */
  void *userData;                  /* passed to both callbacks */
  AEC_AGC_CbFunc aecCbFunc;        /* aec stream; may be null */
  AEC_AGC_CbFunc voipCbFunc;       /* voip stream; may be null */
  uint8_t *agcInBuf;               /* one gain-controller input frame; only with both; owned */
  uint8_t *aecOutBuf;              /* the voip pair of one echo-canceller frame; owned */
  struct aec_api *aecApi;          /* inside the block */
  void *agcApi;                    /* inside the block */
} AEC_AGC;

AEC_AGC *AEC_AGC_New(const char *aecPath, const char *agcPath);  /* a null path leaves that part out */
/* In the caller's block of size bytes: the header and both parts from its first 8-byte boundary on,
   so an 8-byte aligned block needs AEC_AGC_MemSizeGet - 8 bytes and any block AEC_AGC_MemSizeGet.
   The block stays the caller's. Allocates its own block when mem is null or size is 0. */
AEC_AGC *AEC_AGC_New2(const char *aecPath, const char *agcPath, void *mem, uint32_t size);
uint32_t AEC_AGC_MemSizeGet(const char *aecPath, const char *agcPath);
void AEC_AGC_CbFuncRegister(AEC_AGC *p, AEC_AGC_CbFunc aecCb, AEC_AGC_CbFunc voipCb, void *userData);
int8_t AEC_AGC_Feed(AEC_AGC *p, const void *data, int len);      /* 0, or -1 on bad arguments */
void AEC_AGC_Reset(AEC_AGC *p);
int AEC_AGC_VoipSwitch(AEC_AGC *p, uint8_t choice);               /* 0, or -1 without both parts */
void AEC_AGC_Delete(AEC_AGC *p);                                   /* also a partly built one */
const char *AEC_AGC_Version(void);                                 /* "V1.0.5 2020-01-02 16:24:13" */
int AEC_AGC_FrameSizeGet(AEC_AGC *p);                              /* samples per input frame */
int AEC_AGC_BlockSize(AEC_AGC *p);                                 /* bytes per interleaved sample */
int AEC_AGC_MicNum(AEC_AGC *p);
int AEC_AGC_WavChan(AEC_AGC *p);
int AEC_AGC_Hdr(AEC_AGC *p);
}
