// Compressor: the most saving match over hash chains of 3-byte prefixes within the 131071-byte window,
// encoded in the shortest of the five match forms that holds it. Decompressor: the exact reader of that
// stream, which checks every read against the payload and every write and back-reference against the
// output, so a damaged payload fails instead of leaving either buffer.
#include "lub_lz.h"

#include <string.h>

#include <vector>

#include "lub_bytes.h"

static const int32_t kMaxOffset = 131071;  // 17 offset bits
static const int32_t kMaxLen = 258;        // 8 length bits + 3
static const int32_t kTail = 11;           // the decoder copies the last >= 11 bytes as plain literals
static const int kHashBits = 15;
static const int kChainDepth = 48;         // candidates tried per position: ratio against speed
static const int kFlagsPerWord = 31;       // bit 31 of a control word is its end marker

static uint32_t hash3(const uint8_t *p) {
  uint32_t v = static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16;
  return (v * 2654435761u) >> (32 - kHashBits);  // Knuth's multiplicative hash
}

// One control word per 31 tokens (4 bytes) plus one byte per literal; matches are never longer than
// the bytes they stand for, so all-literal output is the worst case.
int32_t lub_lz_bound(int32_t len) {
  if (len < 1 || len > INT32_MAX / 2) return -1;
  return len + 4 * ((len + kFlagsPerWord - 1) / kFlagsPerWord);
}

struct lz_writer {
  uint8_t *dst;
  int32_t out;
  int32_t cw_pos;  // where the current control word goes
  uint32_t cw;
  int bits;        // tokens flagged in cw so far
};

static void flag_token(lz_writer *w, bool match) {
  if (w->bits == 0) {
    w->cw_pos = w->out;
    w->out += 4;
    w->cw = 0;
  }
  if (match) w->cw |= 1u << w->bits;
  if (++w->bits == kFlagsPerWord) {
    lub_put_le(w->dst + w->cw_pos, w->cw | 1u << 31, 4);
    w->bits = 0;
  }
}

// Shortest form for (off, len): 1 byte off<6>|00 (len 3), 2 bytes off<14>|01 (len 3),
// 2 bytes off<10>|len-3<4>|10, 3 bytes off<17>|len-2<5>|11 (len-2 > 0), 4 bytes off<17>|len-3<8>|00000|11.
static void put_match(lz_writer *w, int32_t off, int32_t len) {
  uint32_t o = static_cast<uint32_t>(off), l = static_cast<uint32_t>(len);
  uint8_t *p = w->dst + w->out;
  if (len == 3 && off < 64) {
    lub_put_le(p, o << 2, 1);
    w->out += 1;
  } else if (len == 3 && off < 16384) {
    lub_put_le(p, o << 2 | 1, 2);
    w->out += 2;
  } else if (len <= 18 && off < 1024) {
    lub_put_le(p, o << 6 | (l - 3) << 2 | 2, 2);
    w->out += 2;
  } else if (len <= 33) {
    lub_put_le(p, o << 7 | (l - 2) << 2 | 3, 3);
    w->out += 3;
  } else {
    lub_put_le(p, o << 15 | (l - 3) << 7 | 3, 4);
    w->out += 4;
  }
}

// Bytes of the shortest match form for (off, len), as put_match writes it.
static int32_t match_cost(int32_t off, int32_t len) {
  if (len == 3 && off < 16384) return off < 64 ? 1 : 2;
  if (len <= 18 && off < 1024) return 2;
  return len <= 33 ? 3 : 4;
}

// Hash chains: head[h] is the latest position whose 3-byte prefix hashes to h, prev[i] the one before
// position i with the same hash.
struct lz_chains {
  const uint8_t *src;
  int32_t len;
  int32_t match_end;  // matches end at or before this position
  int32_t *head;
  int32_t *prev;
};

static void chain_insert(lz_chains *c, int32_t i) {
  if (i + 3 > c->len) return;
  uint32_t h = hash3(c->src + i);
  c->prev[i] = c->head[h];
  c->head[h] = i;
}

// The match at i that saves the most bytes (length minus its token's bytes); 0 when none saves any.
static int32_t best_match(const lz_chains *c, int32_t i, int32_t *best_off) {
  if (i + 3 > c->match_end) return 0;
  const uint8_t *src = c->src;
  const int32_t max_len = c->match_end - i < kMaxLen ? c->match_end - i : kMaxLen;
  int32_t best_len = 0, best_gain = 0;
  int depth = kChainDepth;
  for (int32_t j = c->head[hash3(src + i)]; j >= 0 && i - j <= kMaxOffset && depth-- > 0; j = c->prev[j]) {
    int32_t n = 0;
    while (n < max_len && src[j + n] == src[i + n]) n++;  // j + n may pass i: an overlapping match
    if (n < 3) continue;
    const int32_t gain = n - match_cost(i - j, n);
    if (gain > best_gain) {
      best_gain = gain;
      best_len = n;
      *best_off = i - j;
      if (n == max_len) break;
    }
  }
  return best_len;
}

static int32_t gain_of(int32_t off, int32_t len) { return len > 0 ? len - match_cost(off, len) : 0; }

// Greedy with one step of lazy evaluation: a match is deferred by one literal when the match at the
// next position saves more than that literal costs.
int32_t lub_lz_compress(const uint8_t *src, int32_t len, uint8_t *dst, int32_t cap) {
  int32_t bound = lub_lz_bound(len);
  if (src == nullptr || dst == nullptr || bound < 0 || cap < bound) return -1;
  std::vector<int32_t> head(static_cast<size_t>(1) << kHashBits, -1);
  std::vector<int32_t> prev(static_cast<size_t>(len), -1);
  lz_chains c = {src, len, len - kTail, head.data(), prev.data()};
  lz_writer w = {dst, 0, 0, 0, 0};
  int32_t i = 0, off = 0;
  int32_t n = best_match(&c, 0, &off);
  while (i < len) {
    chain_insert(&c, i);
    int32_t next_off = 0;
    const int32_t next = n > 0 ? best_match(&c, i + 1, &next_off) : 0;
    if (n > 0 && gain_of(next_off, next) <= gain_of(off, n) + 1) {
      flag_token(&w, true);
      put_match(&w, off, n);
      for (int32_t k = 1; k < n; k++) chain_insert(&c, i + k);
      i += n;
      n = best_match(&c, i, &off);
    } else {
      flag_token(&w, false);
      dst[w.out++] = src[i];
      i++;
      n = next > 0 ? next : best_match(&c, i, &off);
      if (next > 0) off = next_off;
    }
  }
  if (w.bits > 0) lub_put_le(dst + w.cw_pos, w.cw | 1u << 31, 4);
  return w.out;
}

// can_read(): the bounds check of every payload read.
static bool can_read(int32_t pos, int32_t n, int32_t src_len) { return n <= src_len - pos; }

int lub_lz_decompress(const uint8_t *src, int32_t src_len, uint8_t *dst, int32_t size) {
  if (src == nullptr || dst == nullptr || src_len < 0 || size < 1) return -1;
  const int32_t last = size - 1;
  int32_t s = 0, d = 0;
  uint32_t cw = 1;
  for (;;) {
    if (cw == 1) {
      if (!can_read(s, 4, src_len)) return -1;
      cw = lub_le32(src + s);
      s += 4;
    }
    uint8_t peek[4] = {0, 0, 0, 0};  // the next token, zero past the end of the payload
    memcpy(peek, src + s, static_cast<size_t>(src_len - s < 4 ? src_len - s : 4));
    const uint32_t f = lub_le32(peek);
    if (cw & 1) {
      cw >>= 1;
      uint32_t off, n;
      int32_t used;
      if ((f & 3) == 0) {
        off = (f & 0xFF) >> 2; n = 3; used = 1;
      } else if ((f & 2) == 0) {
        off = (f & 0xFFFF) >> 2; n = 3; used = 2;
      } else if ((f & 1) == 0) {
        off = (f & 0xFFFF) >> 6; n = ((f >> 2) & 15) + 3; used = 2;
      } else if ((f & 127) != 3) {
        off = (f >> 7) & 0x1FFFF; n = ((f >> 2) & 0x1F) + 2; used = 3;
      } else {
        off = f >> 15; n = ((f >> 7) & 255) + 3; used = 4;
      }
      if (!can_read(s, used, src_len)) return -1;
      s += used;
      if (off < 1 || off > static_cast<uint32_t>(d) || n > static_cast<uint32_t>(size - d)) return -1;
      for (uint32_t k = 0; k < n; k++, d++) dst[d] = dst[d - static_cast<int32_t>(off)];  // forward: may overlap
    } else if (d < last - 10) {
      // k literals, k = number of low zero flags of cw & 15 (4 when all four are zero)
      int32_t k = 0;
      while (k < 4 && (cw >> k & 1) == 0) k++;
      if (!can_read(s, k, src_len)) return -1;
      memcpy(dst + d, src + s, static_cast<size_t>(k));  // d < last - 10 leaves room for 4
      s += k;
      d += k;
      cw >>= k;
    } else {
      while (d <= last) {
        if (cw == 1) {  // a control word inside the plain tail: skipped, its 31 flags all literal
          if (!can_read(s, 4, src_len)) return -1;
          s += 4;
          cw = 1u << 31;
        }
        if (!can_read(s, 1, src_len)) return -1;
        dst[d++] = src[s++];
        cw >>= 1;
      }
      return 0;
    }
  }
}
