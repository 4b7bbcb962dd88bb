// rbin: builds, lists and unpacks resource archives.
//   rbin pack ARCHIVE NAME=FILE...   names stored complemented, data too for names ending in 'r'
//   rbin list ARCHIVE                one line per entry: name offset length
//   rbin extract ARCHIVE NAME [OUT]  decoded data of one entry (standard output without OUT)
// Exit status 0 on success, 1 on a failure (one message on standard error), 2 on bad usage.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tool_file.h"
#include "toolkit/rbin.h"

namespace {

// Packs files into an archive held in one string and written in a single call, or reads an
// existing archive through an rbin reader to list it or extract an entry. main picks the command
// and, for the two reading commands, creates, opens and deletes the reader around the call. Each
// operation returns the exit status, with fail printing the message and supplying the 1, so main
// only passes it on.
struct entry {
  std::string name;
  std::string data;
};

int fail(const std::string &msg) {
  std::fprintf(stderr, "rbin: %s\n", msg.c_str());
  return 1;
}

int usage() {
  std::fprintf(stderr,
               "usage: rbin pack ARCHIVE NAME=FILE...\n"
               "       rbin list ARCHIVE\n"
               "       rbin extract ARCHIVE NAME [OUT]\n");
  return 2;
}

// Writes the low byte first whatever the host's byte order: 0x01020304 becomes 04 03 02 01.
void put_le32(std::string *out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out->push_back(static_cast<char>((v >> (8 * i)) & 0xffu));
}

// The argument is a copy because rbin_invert works in place; the caller's name and data stay
// readable.
std::string complemented(std::string s) {
  rbin_invert(&s[0], static_cast<int32_t>(s.size()));
  return s;
}

// count, directory {name length, complemented name, offset, length}, then the data areas.
int pack(const char *archive, int argc, char **argv) {
  std::vector<entry> entries;
  // dir starts at 4 for the entry count. The sums are 64-bit so that the size check below sees the
  // true total, not a wrapped one.
  uint64_t dir = 4, data = 0;
  for (int i = 0; i < argc; ++i) {
    // The first '=' splits the argument, so a path may contain '=' but a name cannot.
    const char *eq = std::strchr(argv[i], '=');
    if (eq == nullptr) return fail(std::string("entry without NAME=FILE: ") + argv[i]);
    entry e{std::string(argv[i], static_cast<size_t>(eq - argv[i])), std::string()};
    if (const char *why = read_file(eq + 1, &e.data)) return fail(std::string("cannot read ") + (eq + 1) + ": " + why);
    // Name length, name, then offset and length. A single entry "a.r" with 5 bytes of data gives
    // dir = 4 + 4 + 3 + 8 = 19, so its data starts at 19 and the archive has 24 bytes.
    dir += 4 + e.name.size() + 8;
    data += e.data.size();
    entries.push_back(std::move(e));
  }
  // This limit also keeps the narrowing casts of sizes and offsets below in range.
  if (dir + data > INT32_MAX) return fail("archive larger than 2 GiB");
  std::string out;
  put_le32(&out, static_cast<uint32_t>(entries.size()));
  uint64_t offset = dir;
  for (const entry &e : entries) {
    put_le32(&out, static_cast<uint32_t>(e.name.size()));
    out += complemented(e.name);
    put_le32(&out, static_cast<uint32_t>(offset));
    put_le32(&out, static_cast<uint32_t>(e.data.size()));
    offset += e.data.size();
  }
  // Must visit the entries in the same order as the directory loop, whose offsets assume it.
  for (const entry &e : entries) {
    bool inverted = !e.name.empty() && e.name.back() == 'r';
    out += inverted ? complemented(e.data) : e.data;
  }
  // Opened only after every input was read and the size accepted, so a bad input leaves an
  // existing archive untouched.
  FILE *f = std::fopen(archive, "wb");
  if (f == nullptr) return fail(std::string("cannot write ") + archive);
  bool ok = std::fwrite(out.data(), 1, out.size(), f) == out.size();
  // fclose comes first in the test so that the file is closed even after a short write; it can
  // also report buffered data that failed to reach the disk.
  if (std::fclose(f) != 0 || !ok) return fail(std::string("cannot write ") + archive);
  return 0;
}

int list(rbin *r) {
  for (const rbin_item *it = r->first; it != nullptr; it = it->next) {
    std::fwrite(it->name->data, 1, static_cast<size_t>(it->name->len), stdout);
    std::printf(" %d %d\n", static_cast<int>(it->offset), static_cast<int>(it->length));
  }
  return 0;
}

int extract(rbin *r, const char *archive, const char *name, const char *out_path) {
  rbin_item *it = rbin_load(r, name, static_cast<int32_t>(std::strlen(name)));
  if (it == nullptr) return fail(std::string("cannot load entry ") + name + " from " + archive);
  FILE *out = out_path != nullptr ? std::fopen(out_path, "wb") : stdout;
  if (out == nullptr) return fail(std::string("cannot write ") + out_path);
  bool ok = std::fwrite(it->data->data, 1, static_cast<size_t>(it->data->len), out) ==
            static_cast<size_t>(it->data->len);
  // "&& ok" stands last so that the close or flush runs even when the write failed.
  ok = (out_path != nullptr ? std::fclose(out) : std::fflush(out)) == 0 && ok;
  return ok ? 0 : fail(std::string("cannot write ") + (out_path != nullptr ? out_path : "standard output"));
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 3) return usage();
  std::string cmd = argv[1];
  // Packing needs no reader. With no NAME=FILE arguments it writes a 4-byte archive whose count is
  // 0.
  if (cmd == "pack") return pack(argv[2], argc - 3, argv + 3);
  bool is_list = cmd == "list" && argc == 3;
  bool is_extract = cmd == "extract" && (argc == 4 || argc == 5);
  if (!is_list && !is_extract) return usage();
  rbin *r = rbin_new();
  if (r == nullptr) return fail("out of memory");
  int rc;
  if (rbin_open(r, argv[2]) != 0) {
    rc = fail(std::string("cannot open archive ") + argv[2]);
  } else {
    rc = is_list ? list(r) : extract(r, argv[2], argv[3], argc == 5 ? argv[4] : nullptr);
  }
  rbin_delete(r);
  return rc;
}
