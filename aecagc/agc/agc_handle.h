// agc/agc_handle.h: the record behind an AGC_API handle and its PCM sample conversions. The
// record lives in the API block and borrows nothing; the conversions are pure (any thread).
// FS is 32767 for 2-byte and 2097151 for 3-byte samples.
#pragma once
#include <stdint.h>

#include "agc/agc_api.h"
#include "agc/agc_cfg.h"

extern "C" {

typedef struct AgcHandle {
  int32_t selfAlloc;     /* 1: the block was allocated by AGC_API_New */
  int32_t blockBytes;    /* bytes of one interleaved input sample frame */
  uint32_t memLen;       /* length the caller passed */
  AgcProcFunc func;      /* output callback, null until registered */
  void *user;            /* callback user value */
  void *memBase;         /* block to free when selfAlloc */
  uint8_t *outBuf;       /* F x micNum x bytes per sample */
  uint8_t *chanBuf;      /* F x bytes per sample */
  AgcCfg *cfg;
  uint8_t *refFlags;     /* refNum far-end flags */
  float **micBuf;        /* micNum pointers to F floats */
  AgcInst **inst;        /* micNum channels */
} AgcHandle;

float agcPcmRead(const uint8_t *p, uint32_t bps);            /* raw integer value of one sample */
void agcPcmWrite(uint8_t *p, uint32_t bps, float FS, float y); /* low bytes of trunc(FS y) */
}
