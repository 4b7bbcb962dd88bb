// patch/patch_file.cpp: the file-level driver of patch application. The whole body is applied in
// memory before the new file is opened, so a corrupt or short patch never touches it.
#include <bzlib.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "bsfile.h"
#include "bsformat.h"
#include "bspatch.h"

static char g_patch_msg[64];  // the one message buffer of the library; valid until the next call

static const char *patch_fail(const char *msg) {
  strncpy(g_patch_msg, msg, sizeof g_patch_msg - 1);
  return g_patch_msg;
}

// Succeeds only on exactly the count asked for; the bzip2 error code is not needed beyond that.
static int bz_input_read(const patch_input *stream, void *buf, int32_t length) {
  int bzerr = BZ_OK;
  const int got = BZ2_bzRead(&bzerr, static_cast<BZFILE *>(stream->opaque), buf, length);
  return got == length ? 0 : -1;
}

// The new file's mode: the old file's permission bits (rwx for owner, group, others), less the
// process's creation mask. Set-id and sticky bits are not passed on to patched content.
static int write_new_file(const char *newpath, const uint8_t *data, int64_t size, mode_t mode) {
  const int fd = open(newpath, O_WRONLY | O_CREAT | O_TRUNC, mode & 0777);
  if (fd < 0) return -1;
  const int wrote = bs_fd_write_all(fd, data, size);
  const int closed = close(fd);
  return wrote == 0 && closed == 0 ? 0 : -1;
}

const char *patch(const char *oldpath, const char *newpath, const char *patchpath) {
  const int pfd = bs_file_open(patchpath);
  FILE *pf = pfd >= 0 ? fdopen(pfd, "r") : nullptr;
  if (pf == nullptr) {
    if (pfd >= 0) close(pfd);
    return patch_fail("open patchfile fail");
  }

  uint8_t header[kBsdiffHeaderSize];
  if (fread(header, 1, sizeof header, pf) != sizeof header ||
      memcmp(header, kBsdiffMagic, sizeof kBsdiffMagic) != 0) {
    fclose(pf);
    return patch_fail("Corrupt patch");
  }
  const int64_t newsize = bs_num_read(header + 16);
  if (newsize < 0) {
    fclose(pf);
    return patch_fail("Corrupt patch");
  }

  uint8_t *old = nullptr;
  int64_t oldsize = 0;
  mode_t mode = 0;
  if (bs_file_load(oldpath, &old, &oldsize, &mode) != 0) {
    fclose(pf);
    return patch_fail("Close patch file and re-open fail");
  }

  // newsize + 1 must fit size_t (a 32-bit size_t on the device).
  uint8_t *newbuf = nullptr;
  if (static_cast<uint64_t>(newsize) < SIZE_MAX)
    newbuf = static_cast<uint8_t *>(malloc(static_cast<size_t>(newsize) + 1));
  if (newbuf == nullptr) {
    free(old);
    fclose(pf);
    return patch_fail("malloc(newsize+1) fail");
  }

  int bzerr = BZ_OK;
  BZFILE *bz = BZ2_bzReadOpen(&bzerr, pf, 0, 0, nullptr, 0);
  if (bz == nullptr || bzerr != BZ_OK) {
    if (bz != nullptr) BZ2_bzReadClose(&bzerr, bz);
    free(newbuf);
    free(old);
    fclose(pf);
    return patch_fail("BZ2_bzReadOpen fail");
  }
  const patch_input in = {bz, bz_input_read};
  const int applied = bspatch(old, oldsize, newbuf, newsize, &in);
  BZ2_bzReadClose(&bzerr, bz);
  fclose(pf);
  free(old);
  if (applied != 0) {
    free(newbuf);
    return patch_fail("bspatch fail");
  }

  const int written = write_new_file(newpath, newbuf, newsize, mode);
  free(newbuf);
  return written == 0 ? nullptr : patch_fail("write the new file fail");
}
