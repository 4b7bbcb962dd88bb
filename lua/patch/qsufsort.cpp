// patch/qsufsort.cpp: prefix doubling after N. J. Larsson and K. Sadakane, "Faster Suffix
// Sorting". Suffixes are kept in groups that share their first h bytes; V[s] is the group number
// of suffix s, the index in I of the group's last member, so groups further left have smaller
// numbers and a group's length is V + 1 - its first index. Each pass refines every unfinished
// group by the key V[s + h] and doubles h. A run of finished suffixes in I is marked by the
// negated run length at its first index.
#include "qsufsort.h"

#include <stdint.h>

static void swap_i(int64_t *I, int64_t a, int64_t b) {
  const int64_t t = I[a];
  I[a] = I[b];
  I[b] = t;
}

// Gives I[start .. start + len) the group number start + len - 1; a group of one is finished.
static void set_group(int64_t *I, int64_t *V, int64_t start, int64_t len) {
  for (int64_t k = start; k < start + len; k++) V[I[k]] = start + len - 1;
  if (len == 1) I[start] = -1;
}

// Refines the group I[start .. start + len) by key V[I[k] + h]. Every member enters with the
// group number start + len - 1, and every step leaves all members with the correct number of
// their sub-group, so sub-groups may be refined in any order; keys read from groups refined
// earlier in the same pass only sort more finely, never wrongly.
static void split(int64_t *I, int64_t *V, int64_t start, int64_t len, int64_t h) {
  while (len >= 16) {
    // Three-way partition around the middle member's key: less, equal, greater.
    const int64_t x = V[I[start + len / 2] + h];
    int64_t lt = start, i = start, gt = start + len;
    while (i < gt) {
      const int64_t key = V[I[i] + h];
      if (key < x) swap_i(I, lt++, i++);
      else if (key > x) swap_i(I, i, --gt);
      else i++;
    }
    const int64_t nless = lt - start, ngreater = start + len - gt;
    if (nless > 0) set_group(I, V, start, nless);
    set_group(I, V, lt, gt - lt);
    if (ngreater == 1) I[gt] = -1;  // already numbered start + len - 1
    // Recurse into the smaller side and loop on the larger, so the stack stays O(log n) deep.
    if (nless < ngreater) {
      if (nless > 1) split(I, V, start, nless, h);
      start = gt;
      len = ngreater > 1 ? ngreater : 0;
    } else {
      if (ngreater > 1) split(I, V, gt, ngreater, h);
      len = nless > 1 ? nless : 0;
    }
  }
  // Small groups: repeatedly move the members with the least key to the front.
  for (int64_t k = start; k < start + len;) {
    int64_t j = 1;
    int64_t x = V[I[k] + h];
    for (int64_t i = 1; k + i < start + len; i++) {
      const int64_t key = V[I[k + i] + h];
      if (key < x) { x = key; j = 0; }
      if (key == x) { swap_i(I, k + j, k + i); j++; }
    }
    set_group(I, V, k, j);
    k += j;
  }
}

void qsufsort(int64_t *I, int64_t *V, const uint8_t *buf, int64_t size) {
  // Buckets by first byte; the empty suffix sorts first and is alone at index 0.
  int64_t cnt[256] = {0}, first[256], next[256];
  for (int64_t i = 0; i < size; i++) cnt[buf[i]]++;
  int64_t acc = 1;
  for (int c = 0; c < 256; c++) { first[c] = acc; next[c] = acc; acc += cnt[c]; }
  for (int64_t i = 0; i < size; i++) {
    V[i] = first[buf[i]] + cnt[buf[i]] - 1;
    I[next[buf[i]]++] = i;
  }
  I[0] = size;
  V[size] = 0;
  for (int c = 0; c < 256; c++)
    if (cnt[c] == 1) I[first[c]] = -1;
  I[0] = -1;

  for (int64_t h = 1; I[0] != -(size + 1); h += h) {
    int64_t run = 0, i = 0;  // run: length of the finished run that ends before i
    while (i < size + 1) {
      if (I[i] < 0) {
        run -= I[i];
        i -= I[i];
      } else {
        if (run) I[i - run] = -run;
        const int64_t len = V[I[i]] + 1 - i;
        split(I, V, i, len, h);
        i += len;
        run = 0;
      }
    }
    if (run) I[i - run] = -run;
  }
  for (int64_t i = 0; i < size + 1; i++) I[V[i]] = i;
}
