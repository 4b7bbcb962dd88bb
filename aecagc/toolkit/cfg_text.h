// toolkit/cfg_text.h: parser of configuration texts. Statements `key = value;`, nested blocks
// `name = { ... }`, arrays `name = [a, "b c"]`, quoted values with \x41 \101 \n escapes, references
// ${name} to values assigned earlier, and `#include file;`. The whole tree (records, keys,
// values, each value followed by a zero byte) lives in the parser's mem_heap until
// cfg_text_delete. One thread per parser. cfg_text_parse returns -1 and writes
// "(count,bytes before the rejected byte)\n" to standard output on a rejected byte.
#pragma once
#include <stdint.h>

#include "toolkit/byte_ref.h"
#include "toolkit/mem_heap.h"

extern "C" {
typedef struct cfg_item cfg_item;
typedef struct cfg_block cfg_block;

enum { CFG_ITEM_STRING = 0, CFG_ITEM_BLOCK = 1, CFG_ITEM_ARRAY = 2 };

typedef struct cfg_buf {   /* growable byte buffer from the general allocator */
  char *data;
  int32_t len;
  int32_t cap;
  float growth;            /* new capacity = max(cap * growth, bytes needed) */
} cfg_buf;

typedef struct cfg_array {
  byte_ref **elems;        /* each element's text is followed by a zero byte */
  int32_t count;
  int32_t elem_size;       /* sizeof(byte_ref *) */
  int32_t cap;             /* in elements; 5 when made */
  mem_heap *heap;
} cfg_array;

struct cfg_block {
  byte_ref name;           /* "main" for the root; lookups never use it */
  cfg_item *first, *last;  /* items in the order they were first defined */
  int32_t count;
  mem_heap *heap;
  cfg_block *parent;       /* null for the root */
};

struct cfg_item {
  cfg_item *next, *prev;
  int32_t type;            /* CFG_ITEM_STRING, CFG_ITEM_BLOCK or CFG_ITEM_ARRAY */
  byte_ref name;
  union {
    byte_ref *str;
    cfg_block *block;
    cfg_array *array;
  } value;
};

typedef struct cfg_text {
  mem_heap *heap;          /* blocks of 4096, pointer-aligned (4 on 32-bit ARM); the tree */
  cfg_block *root;
  cfg_block *cur;          /* block statements go into */
  int32_t state;           /* state of the byte-wise machine */
  int32_t ret_state;       /* state to go back to after a reference */
  cfg_buf key;             /* key being read; also the first bytes of a comment */
  cfg_buf value;           /* value or array element being read */
  cfg_buf ref;             /* name of a reference */
  cfg_array *array;        /* array being filled */
  int32_t depth;           /* blocks opened and not yet closed */
  int32_t include_depth;   /* nested #include texts being parsed */
  uint8_t quote;           /* byte that closes the open quote */
  uint8_t esc;             /* accumulator of a hex or octal escape */
  uint8_t flags;           /* quoted, element escape, include pending */
} cfg_text;

cfg_text  *cfg_text_new(void);                                             /* null: no memory */
int        cfg_text_set(cfg_text *p, const char *name, int32_t name_len,
                        const char *value, int32_t value_len);             /* 0; "nil" removes; -1 bad args */
int        cfg_text_parse(cfg_text *p, const char *text, int32_t len);     /* 0, or -1 (empty text, rejected byte) */
void       cfg_text_delete(cfg_text *p);                                   /* accepts null */
cfg_block *cfg_find_block(cfg_block *b, const char *name, int32_t len);   /* searches b, then its parents */
byte_ref  *cfg_find_string(cfg_block *b, const char *name, int32_t len);  /* same; null when b is null */
}
