// tool_file.h: whole-file reading shared by the command-line tools. read_file appends the
// bytes of a regular file of at most kToolFileMax bytes to the caller's string and returns
// null, or a reason to print after the file's name when the file is refused or cannot be read.
// The size is checked before any memory is taken, and a FIFO never blocks the tool. Header-only;
// any thread, one file at a time per string.
#pragma once
#include <errno.h>
#include <string.h>
#include <sys/stat.h>

#include <cstdio>
#include <string>

#include "toolkit/reg_file.h"

// The tools read configuration texts and archive entries: 256 MiB is far above any of them
// and still a size a 32-bit process can hold twice (file and archive image).
const long long kToolFileMax = 256ll << 20;

inline const char *read_file(const char *path, std::string *out) {
  FILE *f = reg_file_open(path);
  if (f == nullptr) return errno == EINVAL ? "not a regular file" : strerror(errno);
  struct stat st;
  const char *why = nullptr;
  if (fstat(fileno(f), &st) != 0) why = strerror(errno);
  else if (st.st_size > kToolFileMax) why = "larger than 256 MiB";
  if (why == nullptr) {
    out->reserve(out->size() + static_cast<size_t>(st.st_size));
    char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0 && out->size() + n <= static_cast<size_t>(kToolFileMax))
      out->append(buf, n);
    if (std::ferror(f) != 0) why = strerror(errno);
    else if (n > 0) why = "larger than 256 MiB";  // grew while being read
  }
  std::fclose(f);
  return why;
}
