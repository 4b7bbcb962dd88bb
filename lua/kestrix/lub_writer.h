// lub_writer.h: writes a lub archive holding the given chunks under the given record names, in the
// order given (a reader takes the first record that matches). Names are module paths such as a/b or
// a/b/init: non-empty, without '=' or zero bytes. The caller keeps the entries; one call per archive,
// any thread. Returns 0, or -1 on a bad name, an empty chunk, no entries, or a failed write.
#pragma once
#include <stdint.h>
extern "C" {
typedef struct lub_entry {
  const char *name;
  const uint8_t *data;
  int32_t len;
} lub_entry;

int lub_archive_write(const char *path, const lub_entry *entries, int32_t count, const uint8_t key[16]);
}
