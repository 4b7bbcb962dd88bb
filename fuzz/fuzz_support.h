// fuzz_support.h: what the libFuzzer targets share. A failed oracle prints its condition and
// aborts, which libFuzzer reports as a crash with the input that caused it. Each process keeps
// one scratch folder for the files a target writes (removed at exit), and a reader takes input
// fields from the front of the fuzzer's bytes. Header-only; the targets are single-threaded.
#pragma once
#include <dirent.h>
#include <ftw.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#define FUZZ_CHECK(cond)                                                              \
  do {                                                                                \
    if (!(cond)) {                                                                    \
      fprintf(stderr, "fuzz oracle failed: %s (%s:%d)\n", #cond, __FILE__, __LINE__); \
      abort();                                                                        \
    }                                                                                 \
  } while (0)

// Memory plans and patch sizes above this are skipped, not reported: a header or an archive may
// ask for what its format allows, and the fuzzer's memory limit is not the product's.
const int64_t kFuzzMemoryMax = 256ll << 20;

inline int fuzz_rm_entry(const char *path, const struct stat *, int, struct FTW *) { return remove(path); }

inline void fuzz_scratch_remove();

// The process's scratch folder, made on first use under TMPDIR (or /tmp).
inline const std::string &fuzz_scratch() {
  static std::string dir;
  if (dir.empty()) {
    const char *tmp = getenv("TMPDIR");
    std::string tmpl = std::string(tmp != nullptr && *tmp != 0 ? tmp : "/tmp") + "/aecagc-fuzz-XXXXXX";
    if (mkdtemp(&tmpl[0]) == nullptr) {
      perror("mkdtemp");
      abort();
    }
    dir = tmpl;
    atexit(fuzz_scratch_remove);
  }
  return dir;
}

inline void fuzz_scratch_remove() { nftw(fuzz_scratch().c_str(), fuzz_rm_entry, 16, FTW_DEPTH | FTW_PHYS); }

inline bool fuzz_write_file(const std::string &path, const void *data, size_t len) {
  FILE *f = fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  const bool ok = (len == 0 || fwrite(data, 1, len, f) == len) && fclose(f) == 0;
  if (!ok) unlink(path.c_str());
  return ok;
}

inline bool fuzz_read_file(const std::string &path, std::string *out) {
  FILE *f = fopen(path.c_str(), "rb");
  if (f == nullptr) return false;
  char buf[65536];
  size_t n;
  out->clear();
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out->append(buf, n);
  fclose(f);
  return true;
}

// Checks what a lub decoder returned (rc 0 with a malloc'd chunk of at least one byte, or -1)
// and moves the chunk into *chunk; true when it gave one.
inline bool fuzz_take_chunk(int rc, uint8_t *c, int32_t len, std::string *chunk) {
  FUZZ_CHECK(rc == 0 || rc == -1);
  if (rc != 0) return false;
  FUZZ_CHECK(c != nullptr && len >= 1);
  chunk->assign(reinterpret_cast<char *>(c), static_cast<size_t>(len));
  free(c);
  return true;
}

// Names in a folder other than . and ..; a folder that cannot be opened gives one odd name.
inline std::vector<std::string> fuzz_listing(const std::string &dir) {
  std::vector<std::string> names;
  DIR *d = opendir(dir.c_str());
  if (d == nullptr) return {"<no folder>"};
  while (dirent *e = readdir(d))
    if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
  closedir(d);
  return names;
}

// Fields from the front of the input; past the end every field reads as 0 and bytes as empty.
struct fuzz_reader {
  const uint8_t *p;
  size_t n;
  uint8_t u8() {
    if (n == 0) return 0;
    n--;
    return *p++;
  }
  uint32_t u16() { return u8() | static_cast<uint32_t>(u8()) << 8; }
  uint32_t u32() { return u16() | u16() << 16; }
  std::string bytes(size_t len) {
    if (len > n) len = n;
    std::string s(reinterpret_cast<const char *>(p), len);
    p += len;
    n -= len;
    return s;
  }
  std::string rest() { return bytes(n); }
};
