// Tests of the lub block compression: hand-made payloads for each token form, compressor round trips
// over a table of inputs, and damaged payloads that must fail inside their buffers.
#include <gtest/gtest.h>
#include <stdint.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "lub_lz.h"

using bytes = std::vector<uint8_t>;

static bytes le(uint32_t v, int n) {
  bytes b;
  for (int i = 0; i < n; i++) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
  return b;
}
static bytes cat(std::initializer_list<bytes> parts) {
  bytes out;
  for (const bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
static bytes text(const std::string &s) { return bytes(s.begin(), s.end()); }

static bool decode(const bytes &payload, int32_t size, bytes *out) {
  out->assign(static_cast<size_t>(size), 0xa5);
  return lub_lz_decompress(payload.data(), static_cast<int32_t>(payload.size()), out->data(), size) == 0;
}

// Counts the match forms in a payload the compressor wrote: a plain second reading of the stream.
struct form_count { int n[5]; };
static form_count count_forms(const bytes &p, int32_t size) {
  form_count c = {{0, 0, 0, 0, 0}};
  size_t s = 0;
  int32_t d = 0;
  uint32_t cw = 1;
  while (d < size - 11) {
    if (cw == 1) { cw = p[s] | p[s + 1] << 8 | p[s + 2] << 16 | static_cast<uint32_t>(p[s + 3]) << 24; s += 4; }
    if (!(cw & 1)) { cw >>= 1; s++; d++; continue; }
    cw >>= 1;
    uint32_t f = p[s] | (s + 1 < p.size() ? p[s + 1] << 8 : 0) | (s + 2 < p.size() ? p[s + 2] << 16 : 0) |
                 (s + 3 < p.size() ? static_cast<uint32_t>(p[s + 3]) << 24 : 0);
    if ((f & 3) == 0) { c.n[0]++; s += 1; d += 3; }
    else if ((f & 2) == 0) { c.n[1]++; s += 2; d += 3; }
    else if ((f & 1) == 0) { c.n[2]++; s += 2; d += ((f >> 2) & 15) + 3; }
    else if ((f & 127) != 3) { c.n[3]++; s += 3; d += ((f >> 2) & 31) + 2; }
    else { c.n[4]++; s += 4; d += ((f >> 7) & 255) + 3; }
  }
  return c;
}

// Verifies that each of the five match forms decodes to its offset and length, including an
// overlapping copy, and that the last 11 bytes come out as plain literals.
TEST(KestrixLubLz, DecodesEachMatchForm) {
  const bytes tail = text("0123456789A");  // 11 plain bytes end every block
  struct form_case { const char *name; bytes token; int32_t offset, length; };
  const form_case cases[] = {
      {"1 byte, offset 4", le(4 << 2, 1), 4, 3},
      {"2 bytes, offset 5, length 3", le(5 << 2 | 1, 2), 5, 3},
      {"2 bytes, offset 6, length 18", le(6 << 6 | 15 << 2 | 2, 2), 6, 18},
      {"3 bytes, offset 1, length 33", le(1 << 7 | 31 << 2 | 3, 3), 1, 33},
      {"4 bytes, offset 7, length 258", le(7u << 15 | 255 << 7 | 3, 4), 7, 258},
  };
  for (const form_case &c : cases) {
    SCOPED_TRACE(c.name);
    const bytes lits = text("abcdefgh");
    // control word: 8 literal flags, one match flag, then literals; bit 31 the end marker
    const bytes payload = cat({le(1u << 8 | 1u << 31, 4), lits, c.token, tail});
    bytes want = lits;
    for (int32_t k = 0; k < c.length; k++) want.push_back(want[want.size() - c.offset]);
    want.insert(want.end(), tail.begin(), tail.end());
    bytes out;
    ASSERT_TRUE(decode(payload, static_cast<int32_t>(want.size()), &out));
    EXPECT_EQ(out, want);
  }
}

// Verifies that the compressor's output decodes to its input over inputs of every shape, stays
// within lub_lz_bound, and that repetitive inputs shrink.
TEST(KestrixLubLz, CompressorRoundTrips) {
  SCOPED_TRACE("seed 20261220");
  std::mt19937 rng(20261220);
  auto random_bytes = [&](size_t n) {
    bytes b(n);
    for (uint8_t &x : b) x = static_cast<uint8_t>(rng());
    return b;
  };
  std::string lua;
  for (int i = 0; i < 400; i++) lua += "local v" + std::to_string(i) + " = t[" + std::to_string(i % 7) + "] or {}\n";
  bytes spaced = random_bytes(70000);
  for (size_t i = 0; i < 3000; i++) spaced[66000 + i] = spaced[i];  // matches 66000 back
  struct rt_case { const char *name; bytes in; int32_t most; };  // most: payload ceiling, 0 = the bound
  const rt_case cases[] = {
      {"one byte", text("x"), 0},
      {"eleven bytes", text("abcabcabcab"), 0},
      {"fourteen bytes", text("abcabcabcabcab"), 0},
      {"random 1000", random_bytes(1000), 0},
      {"random 100000", random_bytes(100000), 0},
      {"run of 5000 zeros", bytes(5000, 0), 100},  // 20 overlapping 258-byte matches of offset 1
      {"run of 3 bytes period", cat({text("ab"), bytes(40, 'c'), text("abcabcabcabcabcabcabcabcabcabc")}), 0},
      {"lua text", text(lua), static_cast<int32_t>(lua.size() / 4)},
      {"far matches", spaced, lub_lz_bound(70000) - 2900},  // 3000 bytes in a dozen 4-byte tokens
  };
  for (const rt_case &c : cases) {
    SCOPED_TRACE(c.name);
    const int32_t n = static_cast<int32_t>(c.in.size());
    bytes packed(static_cast<size_t>(lub_lz_bound(n)));
    const int32_t plen = lub_lz_compress(c.in.data(), n, packed.data(), static_cast<int32_t>(packed.size()));
    ASSERT_GT(plen, 0);
    packed.resize(static_cast<size_t>(plen));
    bytes out;
    ASSERT_TRUE(decode(packed, n, &out));
    EXPECT_EQ(out, c.in);
    EXPECT_LE(plen, c.most > 0 ? c.most : lub_lz_bound(n));
  }
}

// Verifies that the compressor writes every match form the stream allows when the input calls for it.
TEST(KestrixLubLz, CompressorUsesEveryMatchForm) {
  SCOPED_TRACE("seed 7");
  std::mt19937 rng(7);
  bytes in(40000);
  for (uint8_t &x : in) x = static_cast<uint8_t>(rng());
  auto copy = [&](size_t to, size_t from, size_t n) { for (size_t k = 0; k < n; k++) in[to + k] = in[from + k]; };
  copy(1000, 1000 - 40, 3);      // length 3, offset < 64: 1 byte
  copy(3000, 3000 - 9000 + 8000, 3);  // length 3, offset 1000 < 16384 beyond the 1-byte form
  copy(5000, 5000 - 500, 12);    // length 12, offset 500: 2 bytes with length
  copy(9000, 9000 - 5000, 30);   // length 30, offset 5000: 3 bytes
  copy(20000, 20000 - 15000, 200);  // length 200: 4 bytes
  bytes packed(static_cast<size_t>(lub_lz_bound(40000)));
  const int32_t plen = lub_lz_compress(in.data(), 40000, packed.data(), static_cast<int32_t>(packed.size()));
  ASSERT_GT(plen, 0);
  packed.resize(static_cast<size_t>(plen));
  const form_count c = count_forms(packed, 40000);
  for (int i = 0; i < 5; i++) EXPECT_GT(c.n[i], 0) << "form " << i;
  bytes out;
  ASSERT_TRUE(decode(packed, 40000, &out));
  EXPECT_EQ(out, in);
}

// Verifies that damaged payloads fail instead of reading or writing outside their buffers.
TEST(KestrixLubLz, RejectsPayloadsOutOfBounds) {
  const bytes tail = text("0123456789A");
  struct bad_case { const char *name; bytes payload; int32_t size; };
  const bad_case cases[] = {
      {"no control word", bytes{1, 2}, 5},
      {"offset before the output", cat({le(1u << 3 | 1u << 31, 4), text("abc"), le(9 << 2, 1), tail}), 17},
      {"offset zero", cat({le(1u << 3 | 1u << 31, 4), text("abc"), le(0, 1), tail}), 17},
      {"match past the output", cat({le(1u << 3 | 1u << 31, 4), text("abc"), le(3u << 15 | 255 << 7 | 3, 4)}), 20},
      {"match token cut short", cat({le(1u << 3 | 1u << 31, 4), text("abc"), le(3u << 15 | 255 << 7 | 3, 4)}), 300},
      {"literals cut short", cat({le(1u << 31, 4), text("abcdefgh")}), 30},
      {"tail cut short", cat({le(1u << 31, 4), text("abc")}), 5},
      {"tail missing its control word", cat({le(1u << 31, 4), bytes(31, 'x')}), 40},
  };
  for (const bad_case &c : cases) {
    SCOPED_TRACE(c.name);
    bytes out;
    EXPECT_FALSE(decode(c.payload, c.size, &out));
  }
  bytes one(1);
  EXPECT_EQ(lub_lz_decompress(tail.data(), 11, one.data(), 0), -1);
  EXPECT_EQ(lub_lz_compress(tail.data(), 0, one.data(), 1), -1);
  EXPECT_EQ(lub_lz_compress(tail.data(), 11, one.data(), 1), -1);  // capacity below the bound
}

// Verifies that every single-byte change and every truncation of a real payload decodes or fails
// without touching memory outside the two buffers (the sanitizer build watches each access).
TEST(KestrixLubLz, DamagedRealPayloadStaysInBounds) {
  std::string lua;
  for (int i = 0; i < 60; i++) lua += "function m.f" + std::to_string(i) + "(a) return a * " + std::to_string(i) + " end\n";
  const int32_t n = static_cast<int32_t>(lua.size());
  bytes packed(static_cast<size_t>(lub_lz_bound(n)));
  const int32_t plen = lub_lz_compress(reinterpret_cast<const uint8_t *>(lua.data()), n, packed.data(),
                                       static_cast<int32_t>(packed.size()));
  ASSERT_GT(plen, 0);
  packed.resize(static_cast<size_t>(plen));
  bytes out(static_cast<size_t>(n));
  int decoded = 0;
  for (size_t i = 0; i < packed.size(); i++) {
    for (uint8_t flip : {0x01, 0x80, 0xff}) {
      bytes p = packed;
      p[i] ^= flip;
      decoded += lub_lz_decompress(p.data(), plen, out.data(), n) == 0;
    }
    bytes cut(packed.begin(), packed.begin() + static_cast<std::ptrdiff_t>(i));  // copied: the sanitizer sees the end
    EXPECT_EQ(lub_lz_decompress(cut.data(), static_cast<int32_t>(i), out.data(), n), -1) << "cut at " << i;
  }
  EXPECT_GT(decoded, 0);  // a damaged literal byte still decodes, to other text
  EXPECT_EQ(lub_lz_decompress(packed.data(), plen, out.data(), n), 0);
}

// Plain reading of the block layout, step by step, bounded: a read past the payload, a write past
// the output, or a back-reference of offset 0 or before the output's start fails the block.
// Control word cw starts at 1; a match token is classified by its low bits (00 one byte, 01 two,
// 10 two with length, 11 three or, when bits 2..6 are zero, four); literals go k at a time with
// k = count of low zero bits of cw & 15 (4 when none is set) until the output reaches last - 10,
// then the rest are plain bytes with control words skipped.
static bool ref_decode(const bytes &in, int32_t size, bytes *out) {
  out->assign(size > 0 ? static_cast<size_t>(size) : 0, 0);
  if (size < 1) return false;
  const int64_t last = size - 1;
  size_t s = 0;
  int64_t d = 0;
  uint32_t cw = 1;
  auto word_at = [&](size_t i) {  // 4 bytes from i, those past the end read as 0
    uint32_t w = 0;
    for (size_t b = 0; b < 4; b++) w |= (i + b < in.size() ? static_cast<uint32_t>(in[i + b]) : 0u) << (8 * b);
    return w;
  };
  for (;;) {
    if (cw == 1) {
      if (in.size() < s + 4) return false;
      cw = word_at(s);
      s += 4;
    }
    const uint32_t f = word_at(s);
    if ((cw & 1) != 0) {
      cw >>= 1;
      uint32_t offset = 0, length = 0;
      size_t used = 0;
      switch (f & 3) {
        case 0: offset = (f & 0xFF) >> 2; length = 3; used = 1; break;
        case 1: offset = (f & 0xFFFF) >> 2; length = 3; used = 2; break;
        case 2: offset = (f & 0xFFFF) >> 6; length = ((f >> 2) & 15) + 3; used = 2; break;
        default:
          if (((f >> 2) & 0x1F) != 0) {
            offset = (f >> 7) & 0x1FFFF; length = ((f >> 2) & 0x1F) + 2; used = 3;
          } else {
            offset = f >> 15; length = ((f >> 7) & 255) + 3; used = 4;
          }
      }
      if (in.size() < s + used) return false;
      s += used;
      for (uint32_t i = 0; i < length; i++, d++) {
        if (d >= size || offset == 0 || offset > d) return false;
        (*out)[static_cast<size_t>(d)] = (*out)[static_cast<size_t>(d - offset)];
      }
    } else if (d < last - 10) {
      const int k = __builtin_ctz((cw & 15) | 16);
      if (in.size() < s + static_cast<size_t>(k)) return false;
      for (int i = 0; i < k; i++) (*out)[static_cast<size_t>(d++)] = in[s++];
      cw >>= k;
    } else {
      while (d <= last) {
        if (cw == 1) {
          if (in.size() < s + 4) return false;
          s += 4;
          cw = 0x80000000u;
        }
        if (in.size() < s + 1) return false;
        (*out)[static_cast<size_t>(d++)] = in[s++];
        cw >>= 1;
      }
      return true;
    }
  }
}

// A random, valid stream of `size` output bytes built token by token from the layout's rules, not
// from the compressor: random literal runs and matches in all five forms (offset and length drawn
// within each form's range, ending at least 11 bytes before the end), a control word before every
// 31 tokens with bit 31 as its end marker. Literals are read up to 4 at a time, so by output byte
// size - 7 (byte 1 for blocks of 11 or fewer) the decoder has met a literal in the last 11 bytes and
// reads plain bytes; from there on the stream's flag bits are random: the decoder must ignore them.
static void random_stream(std::mt19937 &rng, int32_t size, bytes *payload, bytes *plain) {
  payload->clear();
  plain->clear();
  size_t cw_pos = 0;
  int bits = 31;  // tokens flagged in the current control word
  uint32_t cw = 0;
  bool open = false;
  const int32_t plain_from = std::max(size - 7, 1);
  auto close_word = [&]() {
    if (!open) return;
    const uint32_t w = cw | 1u << 31;
    for (int b = 0; b < 4; b++) (*payload)[cw_pos + static_cast<size_t>(b)] = static_cast<uint8_t>(w >> (8 * b));
  };
  auto token = [&](bool match) {
    if (bits == 31) {
      close_word();
      cw_pos = payload->size();
      payload->insert(payload->end(), 4, 0);
      cw = 0;
      bits = 0;
      open = true;
    }
    if (match) cw |= 1u << bits;
    bits++;
  };
  auto pick = [&](uint32_t lo, uint32_t hi) { return lo + static_cast<uint32_t>(rng() % (hi - lo + 1)); };
  while (static_cast<int32_t>(plain->size()) < size) {
    const int32_t d = static_cast<int32_t>(plain->size());
    const int form = static_cast<int>(rng() % 8);  // 0..4 a match form, 5..7 a literal
    if (d > 0 && d < size - 11 && form < 5) {
      static const uint32_t max_off[5] = {63, 16383, 1023, 131071, 131071};
      static const uint32_t len_lo[5] = {3, 3, 3, 3, 3}, len_hi[5] = {3, 3, 18, 33, 258};
      const uint32_t off = pick(1, std::min<uint32_t>(max_off[form], static_cast<uint32_t>(d)));
      const uint32_t room = static_cast<uint32_t>(size - 11 - d);  // the last 11 bytes are literals
      if (room < len_lo[form]) continue;
      const uint32_t len = pick(len_lo[form], std::min(len_hi[form], room));
      uint32_t t = 0;
      int used = 0;
      switch (form) {
        case 0: t = off << 2; used = 1; break;
        case 1: t = off << 2 | 1; used = 2; break;
        case 2: t = off << 6 | (len - 3) << 2 | 2; used = 2; break;
        case 3: t = off << 7 | (len - 2) << 2 | 3; used = 3; break;
        default: t = off << 15 | (len - 3) << 7 | 3; used = 4;
      }
      token(true);
      for (int b = 0; b < used; b++) payload->push_back(static_cast<uint8_t>(t >> (8 * b)));
      for (uint32_t k = 0; k < len; k++) plain->push_back((*plain)[plain->size() - off]);
      continue;
    }
    const bool in_tail = d >= plain_from;
    token(in_tail && (rng() & 1));
    if (in_tail && bits == 1) cw |= static_cast<uint32_t>(rng()) & ~1u;  // a control word the tail skips
    const uint8_t c = static_cast<uint8_t>(rng());
    payload->push_back(c);
    plain->push_back(c);
  }
  close_word();
}

// Verifies the decompressor against the plain reference: random valid streams of every token form
// decode to the bytes they were built from, and every changed byte and random payload either fails
// in both or gives the same output in both.
TEST(KestrixLubLz, MatchesPlainReference) {
  const uint32_t seed = 31337;
  SCOPED_TRACE(seed);
  std::mt19937 rng(seed);
  for (int32_t size : {1, 2, 11, 12, 13, 16, 40, 100, 1000, 5000, 70000}) {
    for (int rep = 0; rep < 6; rep++) {
      SCOPED_TRACE(testing::Message() << "size " << size << " rep " << rep);
      bytes payload, plain, out, ref;
      random_stream(rng, size, &payload, &plain);
      ASSERT_TRUE(ref_decode(payload, size, &ref));
      ASSERT_EQ(ref, plain);
      ASSERT_TRUE(decode(payload, size, &out));
      ASSERT_EQ(out, plain);
      if (size > 1000) continue;
      for (size_t i = 0; i < payload.size(); i++) {
        bytes p = payload;
        p[i] ^= static_cast<uint8_t>(1 + rng() % 255);
        const bool ok = decode(p, size, &out);
        ASSERT_EQ(ok, ref_decode(p, size, &ref)) << "byte " << i;
        if (ok) {
          ASSERT_EQ(out, ref) << "byte " << i;
        }
      }
    }
  }
  for (int rep = 0; rep < 2000; rep++) {
    SCOPED_TRACE(rep);
    bytes p(static_cast<size_t>(rng() % 64)), out, ref;
    for (uint8_t &x : p) x = static_cast<uint8_t>(rng() & (rep % 2 ? 0xff : 0x0f));  // low nibbles: many matches
    const int32_t size = 1 + static_cast<int32_t>(rng() % 80);
    const bool ok = decode(p, size, &out);
    ASSERT_EQ(ok, ref_decode(p, size, &ref));
    if (ok) {
      ASSERT_EQ(out, ref);
    }
  }
}
