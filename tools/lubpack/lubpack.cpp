// lubpack: builds lub archives from a folder of Lua source files, and lists an archive's directory.
//   lubpack [-k KEY] build ARCHIVE DIR   every DIR/a/b.lua becomes module a.b (record a/b),
//                                        DIR/a/b/init.lua the package a.b (record a/b/init)
//   lubpack [-k KEY] list ARCHIVE        one line per record: name, block bytes, offset, chunk bytes
// KEY (at least 16 bytes; the first 16 count) replaces the built-in key; an archive must be read with
// the key it was built with. Exit status 0, 1 on a damaged or unreadable archive, 2 on bad usage.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "kestrix_key.h"
#include "lub_archive.h"
#include "lub_writer.h"
#include "toolkit/reg_file.h"

namespace fs = std::filesystem;

struct lua_file {
  std::string name;  // record name: relative path without ".lua", '/' between parts
  std::vector<uint8_t> text;
};

static int usage() {
  fprintf(stderr, "usage: lubpack [-k KEY] build ARCHIVE DIR\n       lubpack [-k KEY] list ARCHIVE\n");
  return 2;
}

// Module names map '.' to '/', so a file name with a '.' of its own could never be required.
static bool record_name(const fs::path &rel, std::string *name) {
  std::string s = rel.generic_string();
  s.resize(s.size() - 4);  // ".lua"
  if (s.empty() || s.find_first_of(".=") != std::string::npos || s.find('\0') != std::string::npos) return false;
  *name = s;
  return true;
}

static int build(const char *archive, const char *dir, const uint8_t key[16]) {
  std::error_code ec;
  std::vector<lua_file> files;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path &p = it->path();
    if (!it->is_regular_file() || p.extension() != ".lua") continue;
    lua_file lf;
    if (!record_name(fs::relative(p, dir), &lf.name)) {
      fprintf(stderr, "lubpack: %s: skipped, its module name would hold '.' or '='\n", p.c_str());
      continue;
    }
    std::ifstream in(p, std::ios::binary);
    lf.text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (!in.good() && !in.eof()) {
      fprintf(stderr, "lubpack: %s: cannot read\n", p.c_str());
      return 1;
    }
    if (lf.text.empty()) lf.text.push_back('\n');  // an empty chunk cannot be stored; a blank line runs the same
    files.push_back(std::move(lf));
  }
  if (ec) {
    fprintf(stderr, "lubpack: %s: %s\n", dir, ec.message().c_str());
    return 1;
  }
  if (files.empty()) {
    fprintf(stderr, "lubpack: %s: no .lua files\n", dir);
    return 1;
  }
  std::sort(files.begin(), files.end(), [](const lua_file &a, const lua_file &b) { return a.name < b.name; });
  std::vector<lub_entry> entries;
  for (const lua_file &lf : files)
    entries.push_back(lub_entry{lf.name.c_str(), lf.text.data(), static_cast<int32_t>(lf.text.size())});
  if (lub_archive_write(archive, entries.data(), static_cast<int32_t>(entries.size()), key) != 0) {
    fprintf(stderr, "lubpack: %s: cannot write the archive\n", archive);
    return 1;
  }
  return 0;
}

static int list(const char *archive, const uint8_t key[16]) {
  FILE *f = reg_file_open(archive);
  if (f == nullptr) {
    fprintf(stderr, "lubpack: %s: cannot open\n", archive);
    return 1;
  }
  lub_directory d;
  char why[LUB_WHY_SIZE];
  if (lub_directory_load(f, key, &d, why) != 0) {
    fclose(f);
    fprintf(stderr, "lubpack: %s: not a lub archive, damaged, or built with another key%s%s%s\n", archive,
            why[0] != 0 ? " (" : "", why, why[0] != 0 ? ")" : "");
    return 1;
  }
  int rc = 0;
  int32_t pos = 0, i = 0;
  lub_record rec;
  for (; i < d.count && lub_record_next(d.dir, d.dir_len, &pos, &rec) == 0; i++) {
    uint8_t *chunk = nullptr;
    int32_t len = 0;
    if (lub_entry_load(f, &d, &rec, key, &chunk, &len) == 0) {
      printf("%.*s\t%d\t%d\t%d\n", static_cast<int>(rec.name_len), reinterpret_cast<const char *>(rec.name),
             static_cast<int>(rec.length), static_cast<int>(rec.offset), static_cast<int>(len));
      free(chunk);
    } else {
      printf("%.*s\t%d\t%d\tdamaged\n", static_cast<int>(rec.name_len), reinterpret_cast<const char *>(rec.name),
             static_cast<int>(rec.length), static_cast<int>(rec.offset));
      rc = 1;
    }
  }
  if (i < d.count) {
    fprintf(stderr, "lubpack: %s: the directory ends after %d of %d records\n", archive, static_cast<int>(i),
            static_cast<int>(d.count));
    rc = 1;
  }
  lub_directory_free(&d);
  fclose(f);
  return rc;
}

int main(int argc, char **argv) {
  uint8_t key[16];
  memcpy(key, kestrix_default_key, sizeof key);
  int a = 1;
  if (a + 1 < argc && strcmp(argv[a], "-k") == 0) {
    if (strlen(argv[a + 1]) < sizeof key) {
      fprintf(stderr, "lubpack: a key has at least 16 bytes\n");
      return 2;
    }
    memcpy(key, argv[a + 1], sizeof key);
    a += 2;
  }
  if (a + 3 == argc && strcmp(argv[a], "build") == 0) return build(argv[a + 1], argv[a + 2], key);
  if (a + 2 == argc && strcmp(argv[a], "list") == 0) return list(argv[a + 1], key);
  return usage();
}
