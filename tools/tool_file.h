// tool_file.h: whole-file reading shared by the command-line tools. read_file appends the
// file's bytes to the caller's string and returns false when the file cannot be opened or a
// read fails. Header-only; any thread, one file at a time per string.
#pragma once
#include <cstdio>
#include <string>

inline bool read_file(const char *path, std::string *out) {
  FILE *f = std::fopen(path, "rb");
  if (f == nullptr) return false;
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out->append(buf, n);
  bool ok = std::ferror(f) == 0;
  std::fclose(f);
  return ok;
}
