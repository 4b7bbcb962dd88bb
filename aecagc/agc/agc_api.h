/* agc/agc_api.h: the gain controller's exported C API. It levels every microphone channel of
   interleaved PCM frames (16-bit, full scale 32767, or 24-bit in 3 bytes, full scale 2097151)
   with a DNN voice activity detector, a noise reducer and a dynamic range curve, and hands each
   processed frame, delayed by one frame, to a callback before AGC_API_Feed returns.
   Memory: one block of AGC_API_MemSizeGet bytes, the caller's or allocated by AGC_API_New, holds
   everything but the windows and the transform; nothing is allocated per frame. A handle is used
   by one thread at a time. Creation returns null on failure, AGC_API_Feed -1 on a wrong length;
   diagnostics go to standard output. */
#ifndef AGC_API_H
#define AGC_API_H

#include <stdint.h>

#include "sdk_export.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct AgcCfg AgcCfg;    /* configuration record (agc_cfg.h) */
typedef struct AgcInst AgcInst;  /* one channel's gain controller (agc_core.h) */

/* Output callback: interleaved processed microphone channels, byte length, user value. The
   buffer belongs to the handle and is valid during the call only; the result is ignored. */
typedef int (*AgcProcFunc)(const void *data, int len, void *user);

SDK_EXPORT const char *AGC_API_Version(void);                         /* static version string */
SDK_EXPORT int AGC_API_MemSizeGet(const char *binPath);               /* block bytes; 0 if the config is unusable */
SDK_EXPORT void *AGC_API_New(const char *binPath, void *mem, uint32_t memLen); /* handle or null; mem may be null */
SDK_EXPORT void AGC_API_ProcFuncRegister(void *handle, AgcProcFunc func, void *user); /* replaces the last one */
SDK_EXPORT int16_t AGC_API_Feed(void *handle, const void *pcm, uint32_t len); /* one frame: 0, or -1 */
SDK_EXPORT void AGC_API_Reset(void *handle);                          /* every channel's AGC_Reset */
SDK_EXPORT void AGC_API_Delete(void *handle);                         /* accepts null; caller memory untouched */
SDK_EXPORT int32_t AGC_API_FrameSize(void *handle);                   /* F, samples per channel per frame */
SDK_EXPORT int32_t AGC_API_FrameSizeGet(void *handle);                /* same as AGC_API_FrameSize */
SDK_EXPORT int32_t AGC_API_BlockSize(void *handle);                   /* bytes of one interleaved sample frame */
SDK_EXPORT int32_t AGC_API_MicNum(void *handle);                      /* processed (first) channels */
SDK_EXPORT int32_t AGC_API_WavChan(void *handle);                     /* channels per input sample frame */
SDK_EXPORT int8_t AGC_API_Hdr(void *handle);                          /* 1: 24-bit samples, 0: 16-bit */

/* Defaults into *cfg; with alloc non-zero the record is calloc'd first (release with free()). */
SDK_EXPORT void agc_defaultCfg_init(AgcCfg **cfg, int alloc);

/* One channel. cfg must carry its derived fields (transform, windows) and outlive the instance.
   With cursor non-null the instance is placed at *cursor (8-byte aligned, cleared memory) and
   the cursor advanced past it; with cursor null it allocates its own block. Null on failure. */
SDK_EXPORT AgcInst *AGC_New(AgcCfg *cfg, void **cursor, int16_t chan);
SDK_EXPORT void AGC_RefVadSet(AgcInst *inst, uint8_t flag);           /* far-end flag for the next frame */
SDK_EXPORT void AGC_Feed(AgcInst *inst, const float *in);             /* F raw integer sample values */
SDK_EXPORT void AGC_Reset(AgcInst *inst);                             /* clears the previous frame only */
SDK_EXPORT void AGC_Delete(AgcInst *inst);                            /* accepts null */

#ifdef __cplusplus
}
#endif

#endif
