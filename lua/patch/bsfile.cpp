// patch/bsfile.cpp: open, size by seeking to the end, allocate size + 1, seek back, read in full.
// Only a regular file has a size to seek to: a folder's lseek gives a huge number and a FIFO
// would block the open until a writer came, so both are refused before anything is read.
#include "bsfile.h"

#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

// read() may return less than asked (signals, or the kernel's cap of about 2 GiB per call), so
// reading "in full" loops until the count is reached; an early end of file is a failure.
static int read_all(int fd, uint8_t *dst, int64_t len) {
  while (len > 0) {
    const size_t want = len > 0x40000000 ? 0x40000000 : static_cast<size_t>(len);
    const ssize_t got = read(fd, dst, want);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return -1;
    if (got == 0) { errno = EIO; return -1; }
    dst += got;
    len -= got;
  }
  return 0;
}

int bs_fd_write_all(int fd, const uint8_t *data, int64_t len) {
  while (len > 0) {
    const size_t want = len > 0x40000000 ? 0x40000000 : static_cast<size_t>(len);
    const ssize_t put = write(fd, data, want);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) { if (put == 0) errno = EIO; return -1; }
    data += put;
    len -= put;
  }
  return 0;
}

int bs_file_open(const char *path) {
  const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return -1;
  struct stat st;
  int why = 0;
  if (fstat(fd, &st) != 0) why = errno;
  else if (S_ISDIR(st.st_mode)) why = EISDIR;
  else if (!S_ISREG(st.st_mode)) why = ESPIPE;
  else if (fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) why = errno;
  if (why == 0) return fd;
  close(fd);
  errno = why;
  return -1;
}

int bs_file_load(const char *path, uint8_t **buf, int64_t *size, mode_t *mode) {
  const int fd = bs_file_open(path);
  if (fd < 0) return -1;
  uint8_t *data = nullptr;
  struct stat st;
  const off_t end = lseek(fd, 0, SEEK_END);
  bool ok = end >= 0 && static_cast<uint64_t>(end) < SIZE_MAX;
  if (ok) {
    data = static_cast<uint8_t *>(malloc(static_cast<size_t>(end) + 1));
    if (data == nullptr) errno = ENOMEM;
    ok = data != nullptr;
  } else if (end >= 0) {
    errno = EFBIG;
  }
  ok = ok && lseek(fd, 0, SEEK_SET) == 0 && read_all(fd, data, end) == 0;
  ok = ok && (mode == nullptr || fstat(fd, &st) == 0);
  const int saved = errno;
  const bool closed = close(fd) == 0;
  if (!ok || !closed) {
    if (!ok) errno = saved;
    free(data);
    return -1;
  }
  if (mode != nullptr) *mode = st.st_mode;
  *buf = data;
  *size = end;
  return 0;
}
