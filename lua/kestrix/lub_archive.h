// lub_archive.h: reading lub archives. Layout: a 20-byte prehead stored complemented (bytes 6..9 the
// header length, 10..13 the entry count, 19 the XOR of 0..18), the header (one encoded block holding
// the directory, then the XOR of that block), then the entries' encoded blocks. Numbers are base 255:
// b0 + 255 b1 + 255^2 b2 + 255^3 b3. A directory record is name, '=', length, offset (from the end of
// the header), the block's XOR and one spare byte. Chunks are malloc'ed and freed by the caller.
// lub_lookup may be called from any thread: one process-wide mutex serialises every lookup.
// Diagnostics go to standard output; failure returns -1.
#pragma once
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
extern "C" {
typedef struct lub_record {
  const uint8_t *name;  /* inside the directory, not terminated */
  int32_t name_len;
  int32_t length;       /* bytes of the encoded block */
  int32_t offset;       /* from the end of the header */
  uint8_t bcc;          /* XOR of the encoded block's bytes */
} lub_record;

typedef struct lub_directory {
  uint8_t *dir;         /* the decoded directory, malloc'ed */
  int32_t dir_len;
  int32_t count;        /* entry count of the prehead */
  int32_t data_start;   /* file offset of the end of the header */
} lub_directory;

int32_t lub_b255_get(const uint8_t b[4]);  /* formed in wrapping 32-bit signed arithmetic */
int     lub_b255_put(uint8_t b[4], int32_t v);  /* 0, or -1 when v < 0 */
uint8_t lub_xor(const uint8_t *p, size_t n);
/* next record at *pos of the directory: 0, or -1 when none starts there or it runs past the end */
int lub_record_next(const uint8_t *dir, int32_t dir_len, int32_t *pos, lub_record *rec);
/* checks the prehead and header of an open archive and decodes its directory; on failure why
   holds the failed check's message without a newline ("prehead bcc failed." ...), or is empty
   when the check has none (a short read, no memory) */
enum { LUB_WHY_SIZE = 64 };
int lub_directory_load(FILE *f, const uint8_t key[16], lub_directory *d, char why[LUB_WHY_SIZE]);
void lub_directory_free(lub_directory *d);  /* accepts a zeroed or freed record */
/* reads, checks and decodes one entry's block */
int lub_entry_load(FILE *f, const lub_directory *d, const lub_record *rec, const uint8_t key[16],
                   uint8_t **chunk, int32_t *chunk_len);
/* the chunk of module `name` (a.b is stored as a/b, or a/b/init) in the archive at path */
int lub_lookup(const char *path, const char *name, size_t name_len, const uint8_t key[16], uint8_t **chunk,
               int32_t *chunk_len);
}
