// The archive is assembled in memory: entries' blocks back to back in the given order, the directory
// encoded as one block, then prehead, header and data written in one pass.
#include "lub_writer.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "lub_archive.h"
#include "lub_block.h"

// The directory ends each name with '=', so a name containing one would be cut short on reading.
// Null counts as length 0 and is refused like an empty name.
static bool name_ok(const char *name) {
  size_t n = name == nullptr ? 0 : strlen(name);
  return n > 0 && n <= 1023 && memchr(name, '=', n) == nullptr;
}

int lub_archive_write(const char *path, const lub_entry *entries, int32_t count, const uint8_t key[16]) {
  if (path == nullptr || entries == nullptr || count < 1 || key == nullptr) return -1;
  std::vector<uint8_t> dir, data;
  for (int32_t i = 0; i < count; i++) {
    if (!name_ok(entries[i].name) || entries[i].data == nullptr || entries[i].len < 1) return -1;
    uint8_t *block = nullptr;
    int32_t block_len = 0;
    if (lub_block_encode(entries[i].data, entries[i].len, key, &block, &block_len) != 0) return -1;
    uint8_t rec[10] = {0};
    // The offset is taken before this block is appended, so it counts from the start of the data
    // area: blocks of 12 and 20 bytes get offsets 0 and 12.
    const bool fits = lub_b255_put(rec, block_len) == 0 && lub_b255_put(rec + 4, static_cast<int32_t>(data.size())) == 0;
    rec[8] = lub_xor(block, static_cast<size_t>(block_len));
    data.insert(data.end(), block, block + block_len);
    free(block);
    // Tested only after the free, so a failure here doesn't leak the block. The size limit also
    // keeps the next round's offset cast in range.
    if (!fits || data.size() > INT32_MAX) return -1;
    dir.insert(dir.end(), entries[i].name, entries[i].name + strlen(entries[i].name));
    dir.push_back('=');
    dir.insert(dir.end(), rec, rec + sizeof rec);
  }
  if (dir.size() > INT32_MAX / 2) return -1;
  uint8_t *hblock = nullptr;
  int32_t hblock_len = 0;
  if (lub_block_encode(dir.data(), static_cast<int32_t>(dir.size()), key, &hblock, &hblock_len) != 0) return -1;
  std::vector<uint8_t> header(hblock, hblock + hblock_len);
  free(hblock);
  header.push_back(lub_xor(header.data(), header.size()));

  uint8_t pre[20] = {0};  // bytes 0..5 and 14..18 carry nothing
  // The length includes the checksum byte just appended: a 40-byte block is recorded as 41.
  lub_b255_put(pre + 6, static_cast<int32_t>(header.size()));
  lub_b255_put(pre + 10, count);
  // The XOR covers the plain bytes, so it must come before the complement below.
  pre[19] = lub_xor(pre, 19);
  for (uint8_t &b : pre) b = static_cast<uint8_t>(~b);

  FILE *f = fopen(path, "wb");
  if (f == nullptr) return -1;
  bool ok = fwrite(pre, 1, sizeof pre, f) == sizeof pre &&
            fwrite(header.data(), 1, header.size(), f) == header.size() &&
            fwrite(data.data(), 1, data.size(), f) == data.size();
  // fclose stands first so that it runs even after a failed write; its flush can fail too.
  ok = fclose(f) == 0 && ok;
  if (!ok) remove(path);  // no half-written archive left behind
  return ok ? 0 : -1;
}
