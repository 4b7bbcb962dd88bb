/*
 * Makes temporary directories and writes or reads whole files; one process-wide list holds the
 * directories for an exit handler to delete.
 */
#include "test_temp_dir.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <vector>

static std::vector<std::string> &made_dirs() {
  static std::vector<std::string> dirs;
  return dirs;
}

static void remove_made_dirs() {
  // Taking an error code, a failed removal is skipped instead of throwing during exit.
  std::error_code ec;
  for (const std::string &d : made_dirs()) std::filesystem::remove_all(d, ec);
}

std::string test_temp_dir() {
  const char *tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp") + "/aecagc-test-XXXXXX";
  // mkdtemp overwrites the X's in place, so it needs a writable, terminated copy.
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  if (mkdtemp(buf.data()) == nullptr) {
    // Callers append file names at once; an empty result would put their files at the root.
    std::fprintf(stderr, "test_temp_dir: cannot make %s\n", pattern.c_str());
    std::exit(EXIT_FAILURE);
  }
  // Calling made_dirs() first builds the list before the handler is registered, so at exit the
  // handler runs before the list is destroyed.
  if (made_dirs().empty()) std::atexit(remove_made_dirs);
  made_dirs().push_back(buf.data());
  return buf.data();
}

bool test_write_file(const std::string &path, const std::string &bytes) {
  FILE *f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  // fclose comes first, so a short write still closes the file.
  return std::fclose(f) == 0 && ok;
}

std::string test_read_file(const std::string &path) {
  std::string s;
  FILE *f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return s;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
  std::fclose(f);
  return s;
}
