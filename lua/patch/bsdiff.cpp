// patch/bsdiff.cpp: the bsdiff difference algorithm. The old bytes are suffix-sorted; the new
// bytes are scanned for the longest exact match of each position in the old ones, and a match
// is taken once it beats, by more than 8 bytes, what the current old offset (lastoffset) already
// gives. Each stretch between two taken matches becomes one record: a forward extension of the
// previous match coded as bytewise differences, the bytes in between as extra bytes, and a
// move of the old position to where the backward extension of the next match begins.
#include "bsdiff.h"

#include <stdint.h>
#include <string.h>

#include "bsformat.h"
#include "qsufsort.h"

static int64_t match_len(const uint8_t *a, int64_t alen, const uint8_t *b, int64_t blen) {
  const int64_t n = alen < blen ? alen : blen;
  int64_t i = 0;
  while (i < n && a[i] == b[i]) i++;
  return i;
}

// Bisection over the suffix array for the longest match of nw[0 .. nlen) in old; ties go to
// the later suffix in sorted order.
static int64_t search(const int64_t *I, const uint8_t *old, int64_t oldsize, const uint8_t *nw,
                      int64_t nlen, int64_t *pos) {
  int64_t st = 0, en = oldsize;
  while (en - st >= 2) {
    const int64_t mid = st + (en - st) / 2;
    const int64_t n = oldsize - I[mid] < nlen ? oldsize - I[mid] : nlen;
    if (n > 0 && memcmp(old + I[mid], nw, static_cast<size_t>(n)) < 0) st = mid;
    else en = mid;
  }
  const int64_t x = match_len(old + I[st], oldsize - I[st], nw, nlen);
  const int64_t y = match_len(old + I[en], oldsize - I[en], nw, nlen);
  if (x > y) {
    *pos = I[st];
    return x;
  }
  *pos = I[en];
  return y;
}

// Writes a run of bytes in pieces of at most 2^31 - 1; a length of 0 writes nothing.
static int write_run(patch_output *out, const uint8_t *data, int64_t len) {
  int64_t sum = 0;
  while (len > 0) {
    const int32_t piece = len > INT32_MAX ? INT32_MAX : static_cast<int32_t>(len);
    const int r = out->write(out, data, piece);
    if (r == -1) return -1;
    sum += r;
    data += piece;
    len -= piece;
  }
  return sum == 0 ? 0 : -1;
}

// Emits one record for new[lastscan .. scan) against the matches at lastpos and pos.
static int emit_record(patch_output *out, uint8_t *buf, const uint8_t *old, int64_t oldsize,
                       const uint8_t *nw, int64_t newsize, int64_t scan, int64_t pos,
                       int64_t *lastscan, int64_t *lastpos) {
  const int64_t ls = *lastscan, lp = *lastpos;
  // Forward extension: the length lenf maximising 2*matches - length from (ls, lp).
  int64_t s = 0, Sf = 0, lenf = 0;
  for (int64_t i = 0; ls + i < scan && lp + i < oldsize;) {
    if (old[lp + i] == nw[ls + i]) s++;
    i++;
    if (s * 2 - i > Sf * 2 - lenf) { Sf = s; lenf = i; }
  }
  // Backward extension of the next match from (scan, pos), the same score.
  int64_t lenb = 0;
  if (scan < newsize) {
    int64_t Sb = 0;
    s = 0;
    for (int64_t i = 1; scan >= ls + i && pos >= i; i++) {
      if (old[pos - i] == nw[scan - i]) s++;
      if (s * 2 - i > Sb * 2 - lenb) { Sb = s; lenb = i; }
    }
  }
  // Overlapping extensions: cut where the forward side stops winning over the backward side.
  if (ls + lenf > scan - lenb) {
    const int64_t overlap = (ls + lenf) - (scan - lenb);
    int64_t Ss = 0, lens = 0;
    s = 0;
    for (int64_t i = 0; i < overlap; i++) {
      if (nw[ls + lenf - overlap + i] == old[lp + lenf - overlap + i]) s++;
      if (nw[scan - lenb + i] == old[pos - lenb + i]) s--;
      if (s > Ss) { Ss = s; lens = i + 1; }
    }
    lenf += lens - overlap;
    lenb -= lens;
  }

  uint8_t ctrl[kBsdiffRecordHead];
  const int64_t extra = (scan - lenb) - (ls + lenf);
  bs_num_write(lenf, ctrl);
  bs_num_write(extra, ctrl + 8);
  bs_num_write((pos - lenb) - (lp + lenf), ctrl + 16);
  if (out->write(out, ctrl, sizeof ctrl) != 0) return -1;
  for (int64_t i = 0; i < lenf; i++) buf[i] = static_cast<uint8_t>(nw[ls + i] - old[lp + i]);
  if (write_run(out, buf, lenf) != 0) return -1;
  if (write_run(out, nw + ls + lenf, extra) != 0) return -1;
  *lastscan = scan - lenb;
  *lastpos = pos - lenb;
  return 0;
}

int bsdiff(const uint8_t *old, int64_t oldsize, const uint8_t *nw, int64_t newsize,
           patch_output *out) {
  if (oldsize < 0 || newsize < 0) return -1;
  // Entry counts must fit size_t (32 bits on the device) before they become byte counts.
  const uint64_t entries = static_cast<uint64_t>(oldsize) + 1;
  if (entries > SIZE_MAX / sizeof(int64_t) || static_cast<uint64_t>(newsize) >= SIZE_MAX)
    return -1;
  const size_t ibytes = static_cast<size_t>(entries) * sizeof(int64_t);
  int64_t *I = static_cast<int64_t *>(out->allocate(ibytes));
  uint8_t *buf = static_cast<uint8_t *>(out->allocate(static_cast<size_t>(newsize) + 1));
  int64_t *V = static_cast<int64_t *>(out->allocate(ibytes));
  if (I == nullptr || buf == nullptr || V == nullptr) {
    if (I != nullptr) out->release(I);
    if (buf != nullptr) out->release(buf);
    if (V != nullptr) out->release(V);
    return -1;
  }
  qsufsort(I, V, old, oldsize);
  out->release(V);

  int64_t scan = 0, len = 0, pos = 0, lastscan = 0, lastpos = 0, lastoffset = 0;
  int rc = 0;
  while (scan < newsize && rc == 0) {
    // oldscore: bytes of new[scan .. scsc) that already match old at the offset lastoffset.
    int64_t oldscore = 0;
    scan += len;
    int64_t scsc = scan;
    for (; scan < newsize; scan++) {
      len = search(I, old, oldsize, nw + scan, newsize - scan, &pos);
      for (; scsc < scan + len; scsc++)
        if (scsc + lastoffset < oldsize && old[scsc + lastoffset] == nw[scsc]) oldscore++;
      if ((len == oldscore && len != 0) || len > oldscore + 8) break;
      if (scan + lastoffset < oldsize && old[scan + lastoffset] == nw[scan]) oldscore--;
    }
    if (len != oldscore || scan == newsize) {
      rc = emit_record(out, buf, old, oldsize, nw, newsize, scan, pos, &lastscan, &lastpos);
      lastoffset = pos - scan;
    }
  }
  out->release(buf);
  out->release(I);
  return rc;
}
