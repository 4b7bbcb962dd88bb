// toolkit/rbin.h: reader of resource archives. File layout, every integer 32-bit signed
// little-endian: count, then count records {name length, name bytes each stored as 255 - byte,
// offset from the start of the file, length}, then the data areas. An entry whose decoded name
// ends in 'r' has its data stored complemented too. The directory is read once by rbin_open;
// entry data is read on demand by rbin_load. Items, names and loaded data live in the reader's
// mem_heap until rbin_delete. One thread at a time. Nothing is printed on failure.
#pragma once
#include <stdint.h>
#include <stdio.h>

#include "toolkit/byte_ref.h"
#include "toolkit/mem_heap.h"

extern "C" {
typedef struct rbin rbin;
typedef struct rbin_item rbin_item;

struct rbin {
  mem_heap *heap;            /* blocks of 4096 bytes, pointer-aligned (4 on 32-bit ARM) */
  FILE *file;                /* open archive, null until rbin_open succeeds */
  rbin_item *first, *last;   /* entries in directory order */
  int32_t count;
};

enum { RBIN_ITEM_INVERTED = 1 }; /* flags bit 0: the data is stored complemented */

struct rbin_item {
  rbin_item *next, *prev;
  rbin *owner;
  byte_ref *name;            /* decoded, not zero-terminated */
  byte_ref *data;            /* decoded data followed by a zero byte; null until loaded */
  int32_t offset;            /* from the start of the file */
  int32_t length;            /* bytes of data */
  uint8_t flags;
};

rbin      *rbin_new(void);                                      /* null: no memory */
int        rbin_open(rbin *r, const char *path);                /* 0; -1: cannot open, not a regular file, cut or bad directory */
rbin_item *rbin_find(rbin *r, const char *name, int32_t len);   /* first entry of that name, or null; no I/O */
rbin_item *rbin_load(rbin *r, const char *name, int32_t len);   /* entry with data, or null; reads at most once */
void       rbin_invert(void *buf, int32_t len);                 /* each byte b -> 255 - b; len <= 0 does nothing */
void       rbin_delete(rbin *r);                                /* closes the file, frees everything; accepts null */
}
