// aec/aec_api.h: front header of the echo canceller. Takes one frame (frameShift sample frames)
// of interleaved 16-bit or 3-byte little-endian PCM, microphones first and references last, and
// hands the echo-cancelled microphone channels to a callback, synchronously, once per frame.
// Memory: one block of AEC_API_MemSizeGet bytes, the caller's or allocated here; output frames
// handed to the callback or written by the pops stay the instance's. One thread at a time (the
// callback may call AEC_API_ChanDataPop). Sizing gives 0 and creation null on bad input.
#pragma once
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct aec_core;
struct aec_mem_locator;
struct aec_cfg;

/* data: the frame; len: its bytes; user: the registered value; bytesPerSample: 2 or 3. */
typedef int (*aec_proc_func)(const void *data, int len, void *user, int bytesPerSample);

typedef struct aec_api {
  uint8_t blockBytes;      /* bytes per input sample frame: wavChan * (3 if hdr else 2) */
  uint8_t inputHalf;       /* half of the float input the next frame uses; flips per frame */
  void *user;              /* passed back to the callback */
  aec_proc_func callback;  /* null until registered */
  void *ownedBlock;        /* the block when allocated here, else null */
  uint8_t *outFrame;       /* micChan x frameShift samples, interleaved */
  uint8_t *popFrame;       /* 2 x frameShift samples: work area of the type-4 pop */
  float *floatIn;          /* 2 halves of (micChan + refChan) x frameShift; null without refs */
  struct aec_core *core;   /* null when refChan is 0 (pass-through) */
  struct aec_mem_locator *loc;
  struct aec_cfg *cfg;
} aec_api;

uint32_t AEC_API_LocMemSizeGet(const char *path);    /* local bytes incl. locator; 0 on bad input */
uint32_t AEC_API_ShareMemSizeGet(const char *path);  /* share bytes; 0 on bad input */
uint32_t AEC_API_MemSizeGet(const char *path);       /* local + share + 8; 0 on bad input */
/* Builds an instance in mem (any alignment, len bytes), or in its own block when mem is null or
   len is 0. Null on a null path, a too small block or a configuration that cannot run. */
aec_api *AEC_API_SetMem_new(const char *path, void *mem, uint32_t len);
aec_api *AEC_API_New(const char *path);              /* AEC_API_SetMem_new(path, null, 0) */
void AEC_API_ProcFuncRegister(aec_api *api, aec_proc_func cb, void *user);
/* Exactly one frame: frameShift x blockBytes bytes. 0, or -1 (nothing changed) otherwise. */
int8_t aecApiChannDataPartition(aec_api *api, const void *data, int count);
/* frameShift samples of channel: type 1 post-filter, 2 adaptive filter, 3 voice-call output;
   type 4 two channels (type 3 and the far-end marker, full scale when active); 0, or -1. */
int AEC_API_ChanDataPop(aec_api *api, void *out, int channel, int type);
/* Writes the far-end flag (0 or 1) of the last frame of a voice-call channel, else 0; 0, or -1. */
int AEC_API_VadPop(aec_api *api, uint8_t *out, int channel);
void AEC_API_Reset(aec_api *api);
void AEC_API_Delete(aec_api *api);                   /* frees the set-ups and an owned block */
int AEC_API_FrameSizeGet(const aec_api *api);        /* the getters give 0 for a null record */
int AEC_API_BlockSize(const aec_api *api);
int AEC_API_MicNum(const aec_api *api);
int AEC_API_WavChan(const aec_api *api);
int AEC_API_Hdr(const aec_api *api);
const char *AEC_API_Version(void);                   /* "V4.0.6 2020-01-02 16:07:28" */

#ifdef __cplusplus
}
#endif
