// patch/bspatch.h: applying a BSDIFF43 patch. bspatch rebuilds the new bytes in a caller buffer
// from the old bytes and the patch body read through a patch_input; it keeps no state and may
// run on any thread. patch drives it over files and returns its message in one library-wide
// buffer, so patch must not run on two threads at once.
#pragma once
#include <stdint.h>

#include "sdk_export.h"

extern "C" {

// Source of the patch body: read returns 0 when it delivered exactly length bytes, else -1.
typedef struct patch_input {
  void *opaque;
  int (*read)(const struct patch_input *stream, void *buf, int32_t length);
} patch_input;

// newbuf holds newsize bytes; 0 on success, -1 on a record out of range or a failed read.
SDK_EXPORT int bspatch(const uint8_t *old, int64_t oldsize, uint8_t *newbuf, int64_t newsize,
                       const patch_input *stream);

// Writes newpath from oldpath and patchpath: null on success, else the message (valid until
// the next call). A bad patch never creates or changes newpath.
SDK_EXPORT const char *patch(const char *oldpath, const char *newpath, const char *patchpath);
}
