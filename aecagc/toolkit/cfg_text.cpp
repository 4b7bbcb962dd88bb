/*
 * Turns configuration text into a tree of named strings, blocks and arrays, one byte at a time.
 * parse_bytes feeds each byte to step, whose state, flags and buffers live in the cfg_text. A
 * finished string statement goes to end_statement, which either stores it with assign or hands it
 * to run_include, which re-enters parse_bytes on the same parser; blocks and arrays are linked
 * into the tree as soon as their bracket opens. Tree records come from the parser's heap and are
 * never freed singly, while the three reading buffers come from the general allocator.
 */
#include "toolkit/cfg_text.h"

#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "platform/platform_alloc.h"
#include "toolkit/reg_file.h"

// The tree lives in one heap of 4096-byte blocks aligned for the records' pointers (4 bytes on
// 32-bit ARM). The three reading buffers start at 2048 bytes and double when full.
static const uint32_t kHeapBlock = 4096;
static const uint32_t kHeapAlign = alignof(void *);
static const int32_t kBufCap = 2048;
static const float kBufGrowth = 2.0f;
static const int32_t kArrayCap = 5;
// Deepest chain of texts including texts; a text that includes itself fails at this depth
// instead of recursing without end.
static const int32_t kMaxIncludeDepth = 16;

enum {
  S_BETWEEN, S_KEY, S_AFTER_KEY, S_BEFORE_VALUE, S_VALUE, S_AFTER_VALUE,
  S_REF_OPEN, S_REF_START, S_REF_NAME, S_ELEM_START, S_ELEM, S_AFTER_ELEM,
  S_COMMENT, S_ESCAPE, S_HEX1, S_HEX2, S_OCT2, S_OCT3
};
// Bits of cfg_text.flags. F_QUOTED serves keys, values and elements alike, so each state clears it
// when it leaves a quote; F_INCLUDE stays set from the comment state until end_statement.
enum { F_QUOTED = 1, F_ELEM_ESC = 2, F_INCLUDE = 4 };

// Character classes over bytes taken as signed: 0x80..0xFF belong to none of them.
static bool is_space(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
static bool is_alnum(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}
// strchr also matches the terminating zero of its list, so a zero byte has to be ruled out first.
static bool is_key_byte(unsigned char c) { return is_alnum(c) || (c != 0 && strchr(":!'_-.", c) != nullptr); }
static bool is_value_byte(unsigned char c) { return is_alnum(c) || (c != 0 && strchr(":_-./", c) != nullptr); }
static int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}
static bool is_octal(unsigned char c) { return c >= '0' && c <= '7'; }

// ---- growable buffers (general allocator) ----

static bool buf_init(cfg_buf *b) {
  // A failed allocation leaves data null, which cfg_text_delete accepts.
  b->data = static_cast<char *>(platform_calloc(static_cast<size_t>(kBufCap), 1));
  b->len = 0;
  b->cap = kBufCap;
  b->growth = kBufGrowth;
  return b->data != nullptr;
}

// Room for `need` bytes: new capacity = max(int(cap * growth), need), zero-filled, old bytes copied.
static bool buf_reserve(cfg_buf *b, int64_t need) {
  if (need <= b->cap) return true;
  // With cap 2048, a need of 2049 gives 4096, while a need of 5000 gives exactly 5000.
  int64_t grown = static_cast<int64_t>(static_cast<double>(b->cap) * b->growth);
  int64_t cap = grown > need ? grown : need;
  // Doubling may pass the signed 32-bit range while the bytes needed still fit, so the exact need
  // is tried before giving up.
  if (cap > INT32_MAX) cap = need;
  if (cap > INT32_MAX) return false;
  char *data = static_cast<char *>(platform_calloc(static_cast<size_t>(cap), 1));
  // The old buffer is still in place here, so a failed growth loses no bytes.
  if (data == nullptr) return false;
  if (b->len > 0) memcpy(data, b->data, static_cast<size_t>(b->len));
  platform_free(b->data);
  b->data = data;
  b->cap = static_cast<int32_t>(cap);
  return true;
}

static bool buf_push(cfg_buf *b, unsigned char c) {
  if (!buf_reserve(b, static_cast<int64_t>(b->len) + 1)) return false;
  b->data[b->len++] = static_cast<char>(c);
  return true;
}

static bool buf_append(cfg_buf *b, const char *s, int32_t n) {
  if (n <= 0) return true;
  if (!buf_reserve(b, static_cast<int64_t>(b->len) + n)) return false;
  memcpy(b->data + b->len, s, static_cast<size_t>(n));
  b->len += n;
  return true;
}

// ---- tree records (heap) ----

// Heap copy of n bytes followed by a zero byte, described by *ref.
static bool heap_text(mem_heap *heap, byte_ref *ref, const char *s, int32_t n) {
  // The heap hands out zero-filled memory and never reuses it, so the extra byte is already the
  // terminator.
  char *data = static_cast<char *>(mem_heap_alloc(heap, static_cast<uint32_t>(n) + 1u));
  if (data == nullptr) return false;
  if (n > 0) memcpy(data, s, static_cast<size_t>(n));
  ref->data = data;
  ref->len = n;
  return true;
}

static byte_ref *heap_string(mem_heap *heap, const char *s, int32_t n) {
  byte_ref *ref = static_cast<byte_ref *>(mem_heap_alloc(heap, sizeof(byte_ref)));
  if (ref == nullptr || !heap_text(heap, ref, s, n)) return nullptr;
  return ref;
}

// Looks in this block only and compares bytes exactly. With len 0 the name is never read, so it
// may be null.
static cfg_item *find_item(cfg_block *b, const char *name, int32_t len) {
  for (cfg_item *it = b->first; it != nullptr; it = it->next) {
    if (it->name.len == len && (len == 0 || memcmp(it->name.data, name, static_cast<size_t>(len)) == 0)) return it;
  }
  return nullptr;
}

// Takes the item out of the list but leaves its record and value intact in the heap; run_include
// relies on this to link the same item again later.
static void unlink_item(cfg_block *b, cfg_item *it) {
  if (it->prev != nullptr) it->prev->next = it->next; else b->first = it->next;
  if (it->next != nullptr) it->next->prev = it->prev; else b->last = it->prev;
  it->next = it->prev = nullptr;
  b->count -= 1;
}

static void link_item(cfg_block *b, cfg_item *it) {
  it->next = nullptr;
  it->prev = b->last;
  if (b->last != nullptr) b->last->next = it; else b->first = it;
  b->last = it;
  b->count += 1;
}

// The item is linked only once its name is copied, so a failure leaves the list as it was. Its
// type and value are still zero and the caller must set them.
static cfg_item *new_item(cfg_block *b, const char *name, int32_t len) {
  cfg_item *it = static_cast<cfg_item *>(mem_heap_alloc(b->heap, sizeof(cfg_item)));
  if (it == nullptr || !heap_text(b->heap, &it->name, name, len)) return nullptr;
  link_item(b, it);
  return it;
}

// Does not link the block anywhere: open_block does that through an item, and the root has none.
// The zero-filled record already means an empty item list.
static cfg_block *new_block(mem_heap *heap, const char *name, int32_t len, cfg_block *parent) {
  cfg_block *b = static_cast<cfg_block *>(mem_heap_alloc(heap, sizeof(cfg_block)));
  if (b == nullptr || !heap_text(heap, &b->name, name, len)) return nullptr;
  b->heap = heap;
  b->parent = parent;
  return b;
}

// name = value in block b; the three bytes "nil" remove the item of that name instead.
static int assign(cfg_block *b, const char *name, int32_t nlen, const char *value, int32_t vlen) {
  cfg_item *it = find_item(b, name, nlen);
  // The quotes are gone by now, so a quoted nil removes the item just as a bare one does.
  if (vlen == 3 && memcmp(value, "nil", 3) == 0) {
    if (it != nullptr) unlink_item(b, it);
    return 0;
  }
  // The value is copied before an item is made, so running out of memory cannot leave an item
  // without a value. Assigning to an existing name keeps the item's place in the list, and the
  // replaced value stays in the heap.
  byte_ref *copy = heap_string(b->heap, value, vlen);
  if (copy == nullptr) return -1;
  if (it == nullptr) it = new_item(b, name, nlen);
  if (it == nullptr) return -1;
  it->type = CFG_ITEM_STRING;
  it->value.str = copy;
  return 0;
}

// `key {`: statements go into the block of that name, merged with one defined earlier.
static int open_block(cfg_text *p) {
  // Only the current block is searched, so a nested block may share its name with one further out
  // without being merged into it.
  cfg_item *it = find_item(p->cur, p->key.data, p->key.len);
  if (it != nullptr && it->type == CFG_ITEM_BLOCK) {
    p->cur = it->value.block;
  } else {
    cfg_block *b = new_block(p->heap, p->key.data, p->key.len, p->cur);
    if (b == nullptr) return -1;
    // An existing string or array of this name is turned into the block, keeping its place in the
    // list.
    if (it == nullptr) it = new_item(p->cur, p->key.data, p->key.len);
    if (it == nullptr) return -1;
    it->type = CFG_ITEM_BLOCK;
    it->value.block = b;
    p->cur = b;
  }
  p->depth += 1;
  return 0;
}

// Unlike a block, an array is not merged: a second definition of the same key starts empty and
// replaces the first. The item is linked before any element is read, so push_element only needs
// p->array.
static int open_array(cfg_text *p) {
  cfg_array *a = static_cast<cfg_array *>(mem_heap_alloc(p->heap, sizeof(cfg_array)));
  if (a == nullptr) return -1;
  a->elem_size = static_cast<int32_t>(sizeof(byte_ref *));
  a->elems = static_cast<byte_ref **>(mem_heap_alloc(p->heap, static_cast<uint32_t>(kArrayCap * a->elem_size)));
  if (a->elems == nullptr) return -1;
  a->cap = kArrayCap;
  a->heap = p->heap;
  cfg_item *it = find_item(p->cur, p->key.data, p->key.len);
  if (it == nullptr) it = new_item(p->cur, p->key.data, p->key.len);
  if (it == nullptr) return -1;
  it->type = CFG_ITEM_ARRAY;
  it->value.array = a;
  p->array = a;
  return 0;
}

// Appends a heap copy of the value buffer. A full array grows by one element in place when its
// storage ends at the heap's free position with room after it; otherwise to twice its capacity.
static int push_element(cfg_text *p) {
  cfg_array *a = p->array;
  // Growth comes before the element's text is copied, because that copy moves the heap's free
  // position. The copies of the first five elements already lie behind the storage, so the sixth
  // takes the other branch and moves the list from 5 to 10 slots. The old list stays in the heap.
  if (a->count == a->cap) {
    mem_heap_block *blk = a->heap->current;
    char *storage_end = reinterpret_cast<char *>(a->elems) + static_cast<size_t>(a->cap) * sizeof(byte_ref *);
    if (storage_end == blk->free && blk->end - blk->free >= a->elem_size) {
      blk->free += a->elem_size;
      a->cap += 1;
    } else {
      int32_t cap = a->cap == 0 ? 2 : 2 * a->cap;
      byte_ref **elems = static_cast<byte_ref **>(
          mem_heap_alloc(a->heap, static_cast<uint32_t>(cap) * static_cast<uint32_t>(a->elem_size)));
      if (elems == nullptr) return -1;
      memcpy(elems, a->elems, static_cast<size_t>(a->count) * sizeof(byte_ref *));
      a->elems = elems;
      a->cap = cap;
    }
  }
  byte_ref *copy = heap_string(a->heap, p->value.data, p->value.len);
  if (copy == nullptr) return -1;
  a->elems[a->count++] = copy;
  return 0;
}

// ${name}: the text of a string assigned earlier, seen from the current block outward.
static int resolve_reference(cfg_text *p) {
  // An unknown name rejects the text. The bytes are copied now, so assigning the referenced name
  // again later does not change this value.
  byte_ref *v = cfg_find_string(p->cur, p->ref.data, p->ref.len);
  if (v == nullptr) return -1;
  return buf_append(&p->value, v->data, v->len) ? 0 : -1;
}

// ---- parsing ----

static int parse_bytes(cfg_text *p, const char *text, int32_t len);

// Reads a whole regular file into a zero-terminated buffer from the general allocator.
static char *read_file(const char *path, int32_t *len) {
  FILE *f = reg_file_open(path);
  if (f == nullptr) return nullptr;
  char *data = nullptr;
  long size = -1;
  // The size stays -1 if seeking fails, which skips the read below.
  if (fseek(f, 0, SEEK_END) == 0) size = ftell(f);
  if (size >= 0 && size < INT32_MAX && fseek(f, 0, SEEK_SET) == 0) {
    data = static_cast<char *>(platform_calloc(static_cast<size_t>(size) + 1u, 1));
    // A short read counts as failure, so the caller never parses half a file. An empty file still
    // yields a one-byte buffer and is accepted.
    if (data != nullptr && fread(data, 1, static_cast<size_t>(size), f) != static_cast<size_t>(size)) {
      platform_free(data);
      data = nullptr;
    }
  }
  fclose(f);
  if (data != nullptr) *len = static_cast<int32_t>(size);
  return data;
}

// `#include file;`: parse the named file into the current block with pwd set to the file's
// directory (the bytes before its last '/'), then give pwd back its earlier item.
static int run_include(cfg_text *p) {
  // Cleared before the nested parse; otherwise the first statement of the included text would
  // itself be taken for an include.
  p->flags &= ~F_INCLUDE;
  // The added zero byte makes the value usable as a path, and name_len below leaves it out again.
  // The path is opened as written; a text names a file beside itself with ${pwd}/name.
  if (p->include_depth >= kMaxIncludeDepth || !buf_push(&p->value, 0)) return -1;
  int32_t text_len = 0;
  char *text = read_file(p->value.data, &text_len);
  if (text == nullptr) return -1;
  cfg_block *home = p->cur;
  // The earlier pwd is unlinked rather than overwritten, because assign would otherwise replace
  // the value inside the saved item.
  cfg_item *saved = find_item(home, "pwd", 3);
  if (saved != nullptr) unlink_item(home, saved);
  int32_t name_len = p->value.len - 1;
  int32_t dir_len = 0;
  // For conf/a.cfg the last slash is at index 4, so pwd becomes conf; a name without a slash gives
  // an empty pwd.
  for (int32_t i = 0; i < name_len; ++i)
    if (p->value.data[i] == '/') dir_len = i;
  // Must precede parse_bytes, which reuses p->value and so overwrites the path.
  int rc = assign(home, "pwd", 3, p->value.data, dir_len);
  if (rc == 0) {
    p->state = S_BETWEEN;
    p->include_depth += 1;
    rc = parse_bytes(p, text, text_len);
    p->include_depth -= 1;
  }
  platform_free(text);
  if (rc != 0) return rc;
  // Looked up again because the included text may itself have removed pwd or assigned it anew.
  cfg_item *pwd = find_item(home, "pwd", 3);
  if (pwd != nullptr) unlink_item(home, pwd);
  if (saved != nullptr) link_item(home, saved);
  // a statement left open at the end of the included text is dropped, flags and all
  p->flags = 0;
  p->state = S_BETWEEN;
  return 0;
}

// Reached only for string values and includes; blocks and arrays need no closing step.
static int end_statement(cfg_text *p) {
  if (p->flags & F_INCLUDE) return run_include(p);
  return assign(p->cur, p->key.data, p->key.len, p->value.data, p->value.len);
}

// One byte through the state machine: 0, or -1 when the byte is rejected. A `continue`
// hands the same byte to the state just entered.
static int step(cfg_text *p, unsigned char c) {
  // The state entered by each continue consumes the byte or rejects it, so the loop runs at most
  // twice per byte.
  for (;;) {
    switch (p->state) {
      case S_BETWEEN:
        // An apostrophe may stand inside a bare key, but as the first byte it opens a quoted one.
        if (is_key_byte(c) && c != '\'') {
          p->key.len = 0;
          p->flags &= ~F_QUOTED;
          p->state = S_KEY;
          return buf_push(&p->key, c) ? 0 : -1;
        }
        if (c == '"' || c == '\'') {
          p->key.len = 0;
          p->quote = c;
          p->flags |= F_QUOTED;
          p->state = S_KEY;
        } else if (c == '}') {
          // A closing brace with no open block is an error, so cur never moves above the root.
          if (p->depth == 0 || p->cur->parent == nullptr) return -1;
          p->depth -= 1;
          p->cur = p->cur->parent;
        } else if (c == '#') {
          p->key.len = 0;
          p->state = S_COMMENT;
        }
        // Other bytes between statements are skipped, which is how the semicolon after a closing
        // brace or bracket passes.
        return 0;

      case S_KEY:
        if (p->flags & F_QUOTED) {
          if (c == p->quote) {
            p->flags &= ~F_QUOTED;
            p->state = S_AFTER_KEY;
            return 0;
          }
          return buf_push(&p->key, c) ? 0 : -1;
        }
        if (is_key_byte(c)) return buf_push(&p->key, c) ? 0 : -1;
        if (c == '=') {
          p->state = S_BEFORE_VALUE;
          return 0;
        }
        // White space is dropped without ending the key, so a b = 1; defines ab. A key that needs
        // spaces has to be quoted.
        return is_space(c) ? 0 : -1;

      case S_AFTER_KEY:
        if (c == '=') p->state = S_BEFORE_VALUE;
        return 0;

      case S_BEFORE_VALUE:
        if (is_space(c)) return 0;
        if (c == '{') {
          p->state = S_BETWEEN;
          return open_block(p);
        }
        if (c == '[') {
          p->state = S_ELEM_START;
          return open_array(p);
        }
        if (c == '"') {
          p->value.len = 0;
          p->quote = c;
          p->flags |= F_QUOTED;
          p->state = S_VALUE;
          return 0;
        }
        // A slash is not accepted as the first byte of a bare value, though it may follow later,
        // so an absolute path must be quoted. A dollar sign is let through for S_VALUE to open a
        // reference.
        if (is_alnum(c) || (c != 0 && strchr(":_-.$!'", c) != nullptr)) {
          p->value.len = 0;
          p->flags &= ~F_QUOTED;
          p->state = S_VALUE;
          continue;
        }
        return -1;

      case S_VALUE:
        // Tested before the quote, so escapes work in bare values too and an escaped quote does
        // not end the value.
        if (c == '\\') {
          p->state = S_ESCAPE;
          return 0;
        }
        if (p->flags & F_QUOTED) {
          if (c == p->quote) {
            p->flags &= ~F_QUOTED;
            p->state = S_AFTER_VALUE;
            return 0;
          }
          return buf_push(&p->value, c) ? 0 : -1;
        }
        // Inside quotes a dollar sign was already stored above as an ordinary byte; references are
        // expanded in bare values only.
        if (is_value_byte(c)) return buf_push(&p->value, c) ? 0 : -1;
        if (c == ';') {
          p->state = S_BETWEEN;
          return end_statement(p);
        }
        if (c == '$') {
          p->ret_state = S_VALUE;
          p->state = S_REF_OPEN;
          return 0;
        }
        return -1;

      case S_AFTER_VALUE:
        if (c == ';') {
          p->state = S_BETWEEN;
          return end_statement(p);
        }
        return is_space(c) ? 0 : -1;

      case S_REF_OPEN:
        if (c != '{') return -1;
        p->state = S_REF_START;
        return 0;

      case S_REF_START:
        if (is_space(c)) return 0;
        p->ref.len = 0;
        p->state = S_REF_NAME;
        continue;

      case S_REF_NAME:
        if (is_key_byte(c)) return buf_push(&p->ref, c) ? 0 : -1;
        // Spaces are skipped anywhere in the name, so ${ a b } looks up ab.
        if (is_space(c)) return 0;
        if (c != '}') return -1;
        // resolve_reference appends to the value read so far, so text before and after the
        // reference joins up: with dir set to conf, ${dir}/x becomes conf/x.
        p->state = p->ret_state;
        return resolve_reference(p);

      case S_ELEM_START:
        if (is_space(c)) return 0;
        p->value.len = 0;
        p->flags &= ~(F_QUOTED | F_ELEM_ESC);
        p->state = S_ELEM;
        continue;

      case S_ELEM:
        // In an array a backslash merely takes the next byte literally: \n stores the letter n,
        // not a line feed as in S_VALUE.
        if (p->flags & F_ELEM_ESC) {
          p->flags &= ~F_ELEM_ESC;
          return buf_push(&p->value, c) ? 0 : -1;
        }
        if (p->flags & F_QUOTED) {
          if (c == p->quote) {
            p->flags &= ~(F_QUOTED | F_ELEM_ESC);
            p->state = S_AFTER_ELEM;
            // Pushed whatever its length, so a quoted empty text is an element.
            return push_element(p);
          }
          if (c == '\\') {
            p->flags |= F_ELEM_ESC;
            return 0;
          }
          return buf_push(&p->value, c) ? 0 : -1;
        }
        if (is_space(c) || c == ',' || c == ']') {
          p->flags &= ~(F_QUOTED | F_ELEM_ESC);
          p->state = c == ',' ? S_ELEM_START : c == ']' ? S_BETWEEN : S_AFTER_ELEM;
          // Nothing is pushed for an empty bare element, so [] stays empty and [a,,b] has two
          // elements.
          return p->value.len > 0 ? push_element(p) : 0;
        }
        if (c == '$') {
          p->ret_state = S_ELEM;
          p->state = S_REF_OPEN;
          return 0;
        }
        // A quote opens a quoted element only at its start; after other bytes it is stored as part
        // of the text.
        if ((c == '"' || c == '\'') && p->value.len == 0) {
          p->quote = c;
          p->flags |= F_QUOTED;
          return 0;
        }
        return buf_push(&p->value, c) ? 0 : -1;

      case S_AFTER_ELEM:
        if (c == ',' || c == ']') {
          p->flags &= ~(F_QUOTED | F_ELEM_ESC);
          p->state = c == ',' ? S_ELEM_START : S_BETWEEN;
          return 0;
        }
        return is_space(c) ? 0 : -1;

      case S_COMMENT:
        if (c == '\n') {
          p->state = S_BETWEEN;
          return 0;
        }
        // The key buffer collects just the first seven bytes, which decide whether this is an
        // include. A space right after the # makes it a plain comment, as the bytes then differ.
        if (p->key.len < 7) {
          if (!buf_push(&p->key, c)) return -1;
          if (p->key.len == 7 && memcmp(p->key.data, "include", 7) == 0) {
            p->flags |= F_INCLUDE;
            p->state = S_BEFORE_VALUE;
          }
        }
        return 0;

      case S_ESCAPE:
        // The default is to return to S_VALUE after one byte; the hex and octal forms override it.
        // F_QUOTED is left alone, so the value goes on as quoted or bare as before.
        p->state = S_VALUE;
        if (c == 'x' || c == 'X') {
          p->esc = 0;
          p->state = S_HEX1;
          return 0;
        }
        if (is_octal(c)) {
          p->esc = static_cast<uint8_t>(c - '0');
          p->state = S_OCT2;
          return 0;
        }
        if (c == 'n') c = '\n';
        else if (c == 'r') c = '\r';
        else if (c == 't') c = '\t';
        return buf_push(&p->value, c) ? 0 : -1;

      case S_HEX1:
      case S_HEX2: {
        int v = hex_value(c);
        if (v < 0) return -1;
        if (p->state == S_HEX1) {
          p->esc = static_cast<uint8_t>(v);
          p->state = S_HEX2;
          return 0;
        }
        // For \x41 the accumulator goes from 4 to 16 * 4 + 1 = 65, the letter A. Both digits are
        // required.
        p->esc = static_cast<uint8_t>(16 * p->esc + v);
        p->state = S_VALUE;
        return buf_push(&p->value, p->esc) ? 0 : -1;
      }

      case S_OCT2:
      case S_OCT3:
        if (!is_octal(c)) return -1;
        // For \101 it goes 1, 8, 65. Three digits are required, and \777 wraps from 511 to 255.
        p->esc = static_cast<uint8_t>(8 * p->esc + (c - '0'));  // kept to 8 bits
        if (p->state == S_OCT2) {
          p->state = S_OCT3;
          return 0;
        }
        p->state = S_VALUE;
        return buf_push(&p->value, p->esc) ? 0 : -1;

      default:
        return -1;
    }
  }
}

// "(count," then the bytes before the rejected one (0x20..0x7E as they are, others \xhh), ")\n".
static void report_rejected(const char *text, int32_t count) {
  // The text a=}; is rejected at its third byte and prints (2,a=).
  printf("(%d,", count);
  for (int32_t i = 0; i < count; ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c <= 0x7e) putchar(c);
    else printf("\\x%02x", c);
  }
  printf(")\n");
}

static int parse_bytes(cfg_text *p, const char *text, int32_t len) {
  for (int32_t i = 0; i < len; ++i) {
    if (step(p, static_cast<unsigned char>(text[i])) != 0) {
      // When an included text is rejected, the failure travels up through run_include, so each
      // enclosing text prints its own line too, innermost first.
      report_rejected(text, i);
      return -1;
    }
  }
  // The end of the text is not checked: a last statement without its semicolon is dropped and the
  // result is still 0.
  return 0;
}

// ---- interface ----

cfg_text *cfg_text_new(void) {
  // The zero-filled record lets cfg_text_delete clean up a parser that was only partly built.
  cfg_text *p = static_cast<cfg_text *>(platform_calloc(1, sizeof(cfg_text)));
  if (p == nullptr) return nullptr;
  p->heap = mem_heap_new(kHeapBlock, kHeapAlign);
  if (p->heap == nullptr || !buf_init(&p->key) || !buf_init(&p->value) || !buf_init(&p->ref)) {
    cfg_text_delete(p);
    return nullptr;
  }
  p->root = new_block(p->heap, "main", 4, nullptr);
  if (p->root == nullptr) {
    cfg_text_delete(p);
    return nullptr;
  }
  p->cur = p->root;
  p->state = S_BETWEEN;
  return p;
}

int cfg_text_set(cfg_text *p, const char *name, int32_t name_len, const char *value, int32_t value_len) {
  if (p == nullptr || name_len < 0 || value_len < 0 || (name == nullptr && name_len > 0) ||
      (value == nullptr && value_len > 0)) {
    printf("%s [%d] params error\r\n", __func__, 1);
    return -1;
  }
  // Goes straight to the root block, so a value set before parsing can be used as ${name} from any
  // depth of the text, unless a nearer block defines the same string.
  return assign(p->root, name, name_len, value, value_len);
}

int cfg_text_parse(cfg_text *p, const char *text, int32_t len) {
  if (p == nullptr) {
    printf("%s [%d] params error\r\n", __func__, 1);
    return -1;
  }
  if (text == nullptr || len <= 0) return -1;
  // A new text starts at the root with nothing open, whatever an earlier text left behind.
  p->cur = p->root;
  p->state = S_BETWEEN;
  p->depth = 0;
  p->flags = 0;
  p->include_depth = 0;
  return parse_bytes(p, text, len);
}

void cfg_text_delete(cfg_text *p) {
  if (p == nullptr) return;
  // Ends the life of every block, item and text the cfg_find functions have returned.
  mem_heap_delete(p->heap);
  platform_free(p->key.data);
  platform_free(p->value.data);
  platform_free(p->ref.data);
  platform_free(p);
}

// Searches b, then its parents: in each block the first item of that name decides; one of
// another type sends the search on to the parent.
static cfg_item *find_typed_item(cfg_block *b, const char *name, int32_t len, int32_t type) {
  if (len < 0 || (name == nullptr && len > 0)) return nullptr;
  for (; b != nullptr; b = b->parent) {
    // Names are unique within a block, since items are added only after a lookup or removal of
    // that name.
    cfg_item *it = find_item(b, name, len);
    if (it != nullptr && it->type == type) return it;
  }
  return nullptr;
}

cfg_block *cfg_find_block(cfg_block *b, const char *name, int32_t len) {
  cfg_item *it = find_typed_item(b, name, len, CFG_ITEM_BLOCK);
  return it != nullptr ? it->value.block : nullptr;
}

// A later assignment gives the item a new record, so a byte_ref fetched earlier keeps showing the
// old text.
byte_ref *cfg_find_string(cfg_block *b, const char *name, int32_t len) {
  cfg_item *it = find_typed_item(b, name, len, CFG_ITEM_STRING);
  return it != nullptr ? it->value.str : nullptr;
}
