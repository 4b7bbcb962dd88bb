#include "toolkit/reg_file.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// O_NONBLOCK makes open return at once on a FIFO without a writer; it is cleared again once the
// file is known to be regular, where it means nothing for reads anyway.
FILE *reg_file_open(const char *path) {
  if (path == nullptr) {
    errno = EINVAL;
    return nullptr;
  }
  const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return nullptr;
  struct stat st;
  int why = 0;
  if (fstat(fd, &st) != 0) why = errno;
  else if (S_ISDIR(st.st_mode)) why = EISDIR;
  else if (!S_ISREG(st.st_mode)) why = EINVAL;
  else if (fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) why = errno;
  FILE *f = why == 0 ? fdopen(fd, "rb") : nullptr;
  if (f == nullptr) {
    if (why == 0) why = errno;
    close(fd);
    errno = why;
  }
  return f;
}
