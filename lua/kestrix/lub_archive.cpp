// The archive is read through stdio. Every length taken from the file is checked against the file's
// size before anything is allocated for it, so a damaged number fails instead of exhausting memory.
#include "lub_archive.h"

#include <stdlib.h>
#include <string.h>

#include <mutex>

#include "lub_block.h"
#include "toolkit/reg_file.h"

// A prehead is read whole or not at all. Its last byte is the XOR of the 19 before it, and the
// header starts right after it.
static const int32_t kPrehead = 20;
static const size_t kMaxName = 1018;  // name + "/init" + terminator within 1024 bytes
static std::mutex lookup_mutex;

// Base-255 digits, least significant first: bytes 4, 1, 0, 0 give 4 + 255 = 259. Large digits can
// pass INT32_MAX and come out negative, so callers must test the sign before using the result as a
// size or offset.
int32_t lub_b255_get(const uint8_t b[4]) {
  uint32_t v = b[0] + 255u * (b[1] + 255u * (b[2] + 255u * b[3]));
  return static_cast<int32_t>(v);
}

// Digits come out lowest first, each in 0..254: 600 becomes 90, 2, 0, 0, since 2 * 255 + 90 = 600.
// Four digits are enough for every non-negative int32_t because 255^4 exceeds INT32_MAX.
int lub_b255_put(uint8_t b[4], int32_t v) {
  if (v < 0) return -1;
  uint32_t u = static_cast<uint32_t>(v);
  for (int i = 0; i < 4; i++, u /= 255) b[i] = static_cast<uint8_t>(u % 255);
  return 0;
}

uint8_t lub_xor(const uint8_t *p, size_t n) {
  uint8_t x = 0;
  for (size_t i = 0; i < n; i++) x ^= p[i];
  return x;
}

// The name ends at the first '=', so a stored name can't contain one; the ten bytes after it are
// skipped by count and may hold any value, '=' included. On failure *pos stays where it was.
// rec->name points into dir and dies with it.
int lub_record_next(const uint8_t *dir, int32_t dir_len, int32_t *pos, lub_record *rec) {
  if (dir == nullptr || pos == nullptr || rec == nullptr || *pos < 0 || *pos >= dir_len) return -1;
  const uint8_t *start = dir + *pos;
  const uint8_t *eq = static_cast<const uint8_t *>(memchr(start, '=', static_cast<size_t>(dir_len - *pos)));
  if (eq == nullptr || dir + dir_len - (eq + 1) < 10) return -1;  // no '=', or its 10 bytes run past the end
  rec->name = start;
  rec->name_len = static_cast<int32_t>(eq - start);
  rec->length = lub_b255_get(eq + 1);
  rec->offset = lub_b255_get(eq + 5);
  rec->bcc = eq[9];
  *pos = static_cast<int32_t>(eq + 11 - dir);
  return 0;
}

// Puts the stream back where it was, so lub_directory_load can measure the file between reading
// the prehead and the header.
static long file_size(FILE *f) {
  long here = ftell(f);
  if (here < 0 || fseek(f, 0, SEEK_END) != 0) return -1;
  long size = ftell(f);
  if (fseek(f, here, SEEK_SET) != 0) return -1;
  return size;
}

void lub_directory_free(lub_directory *d) {
  if (d == nullptr) return;
  free(d->dir);
  d->dir = nullptr;
  d->dir_len = 0;
}

// Expects f at the start of the archive. d is zeroed before any read, so lub_directory_free may
// follow a failure as well as a success.
int lub_directory_load(FILE *f, const uint8_t key[16], lub_directory *d, char why[LUB_WHY_SIZE]) {
  if (f == nullptr || key == nullptr || d == nullptr || why == nullptr) return -1;
  memset(d, 0, sizeof *d);
  why[0] = 0;
  uint8_t pre[kPrehead];
  if (fread(pre, 1, sizeof pre, f) != sizeof pre) return -1;
  for (uint8_t &b : pre) b = static_cast<uint8_t>(~b);
  if (lub_xor(pre, 19) != pre[19]) {
    snprintf(why, LUB_WHY_SIZE, "prehead bcc failed.");
    return -1;
  }
  const int32_t header_len = lub_b255_get(pre + 6);
  const int32_t count = lub_b255_get(pre + 10);
  const long size = file_size(f);
  // Bounds the allocation below by what the file really holds after the prehead. The lower limit
  // of 1 also keeps header_len - 1 from going negative.
  if (header_len < 1 || size < 0 || header_len > size - kPrehead) return -1;  // a short read
  uint8_t *header = static_cast<uint8_t *>(calloc(static_cast<size_t>(header_len), 1));
  if (header == nullptr) return -1;
  if (fread(header, 1, static_cast<size_t>(header_len), f) != static_cast<size_t>(header_len)) {
    free(header);
    return -1;
  }
  // The last header byte is the check byte and isn't part of the encoded block, hence header_len -
  // 1 here and in the decode.
  const uint8_t bcc = lub_xor(header, static_cast<size_t>(header_len - 1));
  if (bcc != header[header_len - 1]) {
    snprintf(why, LUB_WHY_SIZE, "header bcc failed. bcc: %d", static_cast<int>(static_cast<int8_t>(bcc)));
    free(header);
    return -1;
  }
  const int rc = lub_block_decode(header, header_len - 1, key, &d->dir, &d->dir_len);
  free(header);
  if (rc != 0) {
    snprintf(why, LUB_WHY_SIZE, "decode header error.");
    return -1;
  }
  d->count = count;
  d->data_start = kPrehead + header_len;
  return 0;
}

int lub_entry_load(FILE *f, const lub_directory *d, const lub_record *rec, const uint8_t key[16],
                   uint8_t **chunk, int32_t *chunk_len) {
  if (f == nullptr || d == nullptr || rec == nullptr || key == nullptr) return -1;
  const long size = file_size(f);
  // Subtracting step by step avoids adding two untrusted numbers, which could overflow. With size
  // 1000, data_start 200 and offset 700, length may be at most 100.
  if (size < 0 || rec->length < 1 || rec->offset < 0 || rec->offset > size - d->data_start ||
      rec->length > size - d->data_start - rec->offset)
    return -1;
  uint8_t *block = static_cast<uint8_t *>(malloc(static_cast<size_t>(rec->length)));
  if (block == nullptr) return -1;
  int rc = -1;
  // The XOR covers the block as stored, so a damaged block is rejected before it is deciphered.
  if (fseek(f, static_cast<long>(d->data_start) + rec->offset, SEEK_SET) == 0 &&
      fread(block, 1, static_cast<size_t>(rec->length), f) == static_cast<size_t>(rec->length) &&
      lub_xor(block, static_cast<size_t>(rec->length)) == rec->bcc)
    rc = lub_block_decode(block, rec->length, key, chunk, chunk_len);
  free(block);
  return rc;
}

static bool name_is(const lub_record *rec, const char *name, size_t len) {
  return static_cast<size_t>(rec->name_len) == len && memcmp(rec->name, name, len) == 0;
}

int lub_lookup(const char *path, const char *name, size_t name_len, const uint8_t key[16], uint8_t **chunk,
               int32_t *chunk_len) {
  if (path == nullptr || name == nullptr || key == nullptr || chunk == nullptr || chunk_len == nullptr ||
      name_len > kMaxName)
    return -1;
  char name_a[1024], name_b[1024];
  // Module net.http is looked for as net/http and net/http/init. Neither buffer is terminated; the
  // lengths travel separately to name_is.
  for (size_t i = 0; i < name_len; i++) name_a[i] = name[i] == '.' ? '/' : name[i];
  memcpy(name_b, name_a, name_len);
  memcpy(name_b + name_len, "/init", 5);
  const size_t len_b = name_len + 5;

  std::lock_guard<std::mutex> hold(lookup_mutex);
  FILE *f = reg_file_open(path);  /* never waits on a FIFO; only a regular file is read */
  if (f == nullptr) {
    printf("open file %s failed.", path);
    return -1;
  }
  lub_directory d;
  char why[LUB_WHY_SIZE];
  int rc = -1;
  if (lub_directory_load(f, key, &d, why) != 0) {
    printf("%s", why);
  } else {
    int32_t pos = 0;
    lub_record rec;
    // Both limits matter: the prehead's count may be larger than the number of records the
    // directory holds, and a negative count yields no pass at all.
    for (int32_t i = 0; i < d.count && lub_record_next(d.dir, d.dir_len, &pos, &rec) == 0; i++) {
      if (!name_is(&rec, name_a, name_len) && !name_is(&rec, name_b, len_b)) continue;
      // The first record matching either spelling decides the result. If its block fails to load,
      // the search still stops, and a later duplicate isn't tried.
      rc = lub_entry_load(f, &d, &rec, key, chunk, chunk_len);
      if (rc != 0) printf("get data error.: %d\n", static_cast<int>(i));
      break;
    }
    lub_directory_free(&d);
  }
  fclose(f);
  return rc;
}
