#include "toolkit/rbin.h"

#include <string.h>

#include "platform/platform_alloc.h"
#include "toolkit/reg_file.h"

// The directory and the loaded data live in one heap of 4096-byte blocks aligned for the
// records' pointers: 4 bytes on 32-bit ARM.
static const uint32_t kHeapBlock = 4096;
static const uint32_t kHeapAlign = alignof(void *);

static bool read_i32(FILE *f, int32_t *v) {
  unsigned char b[4];
  if (fread(b, 1, 4, f) != 4) return false;
  *v = static_cast<int32_t>(static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 |
                            static_cast<uint32_t>(b[2]) << 16 | static_cast<uint32_t>(b[3]) << 24);
  return true;
}

// True when n bytes can be read at the file's current position: a length or an offset taken
// from the archive is checked against the file before any memory is taken for it.
static bool can_read(FILE *f, int64_t n) {
  long here = ftell(f);
  if (here < 0 || fseek(f, 0, SEEK_END) != 0) return false;
  long size = ftell(f);
  if (fseek(f, here, SEEK_SET) != 0 || size < 0) return false;
  return n >= 0 && n <= static_cast<int64_t>(size) - here;
}

// A byte_ref followed by its len bytes and a zero byte, all in one piece of the heap.
static byte_ref *ref_alloc(mem_heap *heap, int32_t len) {
  uint64_t bytes = sizeof(byte_ref) + static_cast<uint64_t>(len) + 1u;
  if (len < 0 || bytes > UINT32_MAX) return nullptr;
  byte_ref *ref = static_cast<byte_ref *>(mem_heap_alloc(heap, static_cast<uint32_t>(bytes)));
  if (ref == nullptr) return nullptr;
  ref->data = reinterpret_cast<char *>(ref + 1);
  ref->len = len;
  return ref;
}

void rbin_invert(void *buf, int32_t len) {
  unsigned char *p = static_cast<unsigned char *>(buf);
  for (int32_t i = 0; i < len; ++i) p[i] = static_cast<unsigned char>(255u - p[i]);
}

rbin *rbin_new(void) {
  rbin *r = static_cast<rbin *>(platform_calloc(1, sizeof(rbin)));
  if (r == nullptr) return nullptr;
  r->heap = mem_heap_new(kHeapBlock, kHeapAlign);
  if (r->heap == nullptr) {
    platform_free(r);
    return nullptr;
  }
  return r;
}

// One directory record; false on a short read, an impossible name length or no memory.
static bool read_record(rbin *r, FILE *f) {
  rbin_item *it = static_cast<rbin_item *>(mem_heap_alloc(r->heap, sizeof(rbin_item)));
  if (it == nullptr) return false;
  it->offset = -1;
  it->owner = r;
  int32_t name_len;
  if (!read_i32(f, &name_len) || !can_read(f, name_len)) return false;
  it->name = ref_alloc(r->heap, name_len);
  if (it->name == nullptr) return false;
  if (fread(it->name->data, 1, static_cast<size_t>(name_len), f) != static_cast<size_t>(name_len)) return false;
  it->name->data[name_len] = 0;
  rbin_invert(it->name->data, name_len);
  if (name_len > 0 && it->name->data[name_len - 1] == 'r') it->flags |= RBIN_ITEM_INVERTED;
  if (!read_i32(f, &it->offset) || !read_i32(f, &it->length)) return false;
  it->prev = r->last;
  if (r->last != nullptr) r->last->next = it; else r->first = it;
  r->last = it;
  r->count += 1;
  return true;
}

int rbin_open(rbin *r, const char *path) {
  if (r == nullptr || path == nullptr) return -1;
  if (r->file != nullptr) {  // a second open replaces the archive; the old file is not leaked
    fclose(r->file);
    r->file = nullptr;
  }
  // The new directory replaces the old one too: an old entry's offset means nothing in the new
  // file. Its records (and data already loaded) stay valid in the heap until rbin_delete.
  r->first = r->last = nullptr;
  r->count = 0;
  FILE *f = reg_file_open(path);
  if (f == nullptr) return -1;
  int32_t count;
  if (!read_i32(f, &count)) {
    fclose(f);
    return -1;
  }
  for (int32_t i = 0; i < count; ++i) {
    if (!read_record(r, f)) {
      fclose(f);
      return -1;
    }
  }
  r->file = f;
  return 0;
}

rbin_item *rbin_find(rbin *r, const char *name, int32_t len) {
  if (r == nullptr || name == nullptr || len < 0) return nullptr;
  for (rbin_item *it = r->first; it != nullptr; it = it->next) {
    if (it->name->len == len && (len == 0 || memcmp(it->name->data, name, static_cast<size_t>(len)) == 0)) return it;
  }
  return nullptr;
}

rbin_item *rbin_load(rbin *r, const char *name, int32_t len) {
  rbin_item *it = rbin_find(r, name, len);
  if (it == nullptr) return nullptr;
  if (it->data != nullptr) return it;
  if (r->file == nullptr || it->length <= 0 || it->offset < 0) return nullptr;
  if (fseek(r->file, it->offset, SEEK_SET) != 0 || !can_read(r->file, it->length)) return nullptr;
  byte_ref *data = ref_alloc(r->heap, it->length);
  if (data == nullptr) return nullptr;
  if (fread(data->data, static_cast<size_t>(it->length), 1, r->file) != 1) return nullptr;
  if (it->flags & RBIN_ITEM_INVERTED) rbin_invert(data->data, it->length);
  it->data = data;
  return it;
}

void rbin_delete(rbin *r) {
  if (r == nullptr) return;
  if (r->file != nullptr) fclose(r->file);
  mem_heap_delete(r->heap);
  platform_free(r);
}
