// Resource archive reader on a fuzzed file: open, then find and load every entry. A lookup gives
// the first entry of its name; a load gives exactly the file's bytes at the entry's offset
// (complemented when the name ends in 'r') and gives them again without reading; an entry whose
// bytes lie outside the file, or that has none, never loads, nor does any entry after a failed
// open; a second open of the same file gives the same directory.
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "toolkit/rbin.h"

namespace {

struct record {
  std::string name;
  int32_t offset, length;
};

std::vector<record> directory(const rbin *r) {
  std::vector<record> d;
  int32_t count = 0;
  const rbin_item *prev = nullptr;
  for (const rbin_item *it = r->first; it != nullptr; prev = it, it = it->next) {
    FUZZ_CHECK(it->prev == prev && it->owner == r);
    d.push_back({std::string(it->name->data, static_cast<size_t>(it->name->len)), it->offset, it->length});
    count++;
  }
  FUZZ_CHECK(r->last == prev && r->count == count);
  return d;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string path = fuzz_scratch() + "/archive.rbin";
  if (!fuzz_write_file(path, data, size)) abort();
  const std::string file(reinterpret_cast<const char *>(data), size);
  rbin *r = rbin_new();
  if (r == nullptr) return 0;
  if (rbin_open(r, path.c_str()) != 0) {
    // the records read before the failure stay listed, but without a file none of them loads
    FUZZ_CHECK(r->file == nullptr);
    for (const record &e : directory(r)) FUZZ_CHECK(rbin_load(r, e.name.data(), static_cast<int32_t>(e.name.size())) == nullptr);
    rbin_delete(r);
    return 0;
  }
  const std::vector<record> dir = directory(r);
  for (size_t i = 0; i < dir.size(); i++) {
    const record &e = dir[i];
    const int32_t len = static_cast<int32_t>(e.name.size());
    rbin_item *found = rbin_find(r, e.name.data(), len);
    FUZZ_CHECK(found != nullptr);
    size_t first = 0;
    while (dir[first].name != e.name) first++;
    if (first != i) continue;  // a later entry of a name already seen is never reached
    rbin_item *it = r->first;
    for (size_t k = 0; k < i; k++) it = it->next;
    FUZZ_CHECK(found == it);
    const bool inside = e.length > 0 && e.offset >= 0 &&
                        static_cast<int64_t>(e.offset) + e.length <= static_cast<int64_t>(size);
    rbin_item *loaded = rbin_load(r, e.name.data(), len);
    FUZZ_CHECK((loaded != nullptr) == inside);
    if (loaded == nullptr) continue;
    FUZZ_CHECK(loaded == it && it->data != nullptr && it->data->len == e.length);
    std::string want = file.substr(static_cast<size_t>(e.offset), static_cast<size_t>(e.length));
    if (!e.name.empty() && e.name.back() == 'r') rbin_invert(&want[0], e.length);
    FUZZ_CHECK(memcmp(it->data->data, want.data(), want.size()) == 0 && it->data->data[e.length] == 0);
    FUZZ_CHECK(rbin_load(r, e.name.data(), len) == loaded);
  }
  FUZZ_CHECK(rbin_open(r, path.c_str()) == 0);
  const std::vector<record> again = directory(r);
  FUZZ_CHECK(again.size() == dir.size());
  for (size_t i = 0; i < dir.size(); i++)
    FUZZ_CHECK(again[i].name == dir[i].name && again[i].offset == dir[i].offset && again[i].length == dir[i].length);
  rbin_delete(r);
  return 0;
}
