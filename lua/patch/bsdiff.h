// patch/bsdiff.h: creating a BSDIFF43 patch. bsdiff writes the patch body (records of
// difference and extra bytes) for old -> new through a patch_output; its working memory
// (suffix array, rank array, output buffer) comes from the output's allocate and goes back
// through its release before it returns. No state outside its arguments; any thread.
#pragma once
#include <stddef.h>
#include <stdint.h>

#include "sdk_export.h"

extern "C" {

// Sink of the patch body: write returns 0 on success, -1 on failure.
typedef struct patch_output {
  void *opaque;
  void *(*allocate)(size_t size);
  void (*release)(void *block);
  int (*write)(struct patch_output *stream, const void *buf, int32_t length);
} patch_output;

// 0 on success, -1 when memory cannot be allocated or a write fails.
SDK_EXPORT int bsdiff(const uint8_t *old, int64_t oldsize, const uint8_t *newbuf, int64_t newsize,
                      patch_output *stream);

// Writes the patch for oldpath -> newpath to patchpath; returns 0. On any failure it reports to
// standard error (program name and message) and ends the process with status 1.
int bsdiff_files(const char *oldpath, const char *newpath, const char *patchpath);
}
