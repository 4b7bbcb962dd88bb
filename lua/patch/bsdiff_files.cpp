// patch/bsdiff_files.cpp: the file-level driver of patch creation. Failures end the process
// through err/errx, so a failure can leave a partial patch file behind.
#include <bzlib.h>
#include <err.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include "bsdiff.h"
#include "bsfile.h"
#include "bsformat.h"

// Succeeds when bzip2 reports BZ_OK or BZ_STREAM_END after the write.
static int bz_output_write(patch_output *stream, const void *buf, int32_t length) {
  int bzerr = BZ_OK;
  BZ2_bzWrite(&bzerr, static_cast<BZFILE *>(stream->opaque), const_cast<void *>(buf), length);
  return bzerr == BZ_OK || bzerr == BZ_STREAM_END ? 0 : -1;
}

int bsdiff_files(const char *oldpath, const char *newpath, const char *patchpath) {
  uint8_t *old = nullptr, *nw = nullptr;
  int64_t oldsize = 0, newsize = 0;
  if (bs_file_load(oldpath, &old, &oldsize, nullptr) != 0) err(1, "%s", oldpath);
  if (bs_file_load(newpath, &nw, &newsize, nullptr) != 0) err(1, "%s", newpath);

  FILE *pf = fopen(patchpath, "w");
  if (pf == nullptr) err(1, "%s", patchpath);
  uint8_t size[8];
  bs_num_write(newsize, size);
  if (fwrite(kBsdiffMagic, sizeof kBsdiffMagic, 1, pf) != 1 || fwrite(size, sizeof size, 1, pf) != 1)
    err(1, "Failed to write header");

  int bzerr = BZ_OK;
  BZFILE *bz = BZ2_bzWriteOpen(&bzerr, pf, 9, 0, 0);  // block size 9 = 900 k, default work factor
  if (bz == nullptr) errx(1, "BZ2_bzWriteOpen, bz2err=%d", bzerr);
  patch_output out = {bz, malloc, free, bz_output_write};
  if (bsdiff(old, oldsize, nw, newsize, &out) != 0) err(1, "bsdiff");
  BZ2_bzWriteClose(&bzerr, bz, 0, nullptr, nullptr);
  if (bzerr != BZ_OK) err(1, "BZ2_bzWriteClose, bz2err=%d", bzerr);
  if (fclose(pf) != 0) err(1, "fclose");
  free(old);
  free(nw);
  return 0;
}
