// patch/bspatch.cpp: the record loop of BSDIFF43 application.
#include "bspatch.h"

#include <stdint.h>

#include "bsformat.h"

static const int64_t kMaxRun = 2147483647;  // x and y are read in one call of 32-bit length

// True when p + d stays inside the signed 64-bit range.
static bool add_fits(int64_t p, int64_t d) {
  return d >= 0 ? p <= INT64_MAX - d : p >= INT64_MIN - d;
}

int bspatch(const uint8_t *old, int64_t oldsize, uint8_t *newbuf, int64_t newsize,
            const patch_input *stream) {
  int64_t newpos = 0, oldpos = 0;
  while (newpos < newsize) {
    uint8_t buf[8];
    int64_t ctrl[3];  // x: difference bytes, y: extra bytes, z: old-position move
    for (int k = 0; k < 3; k++) {
      if (stream->read(stream, buf, 8) != 0) return -1;
      ctrl[k] = bs_num_read(buf);
    }
    const int64_t x = ctrl[0], y = ctrl[1], z = ctrl[2];
    if (x < 0 || x > kMaxRun || y < 0 || y > kMaxRun) return -1;
    if (x > newsize - newpos) return -1;
    // A move that would leave the 64-bit range is a corrupt record, not a wrap-around.
    if (!add_fits(oldpos, x)) return -1;
    if (stream->read(stream, newbuf + newpos, static_cast<int32_t>(x)) != 0) return -1;

    // new[newpos + i] += old[oldpos + i] (mod 256) where 0 <= oldpos + i < oldsize; outside the
    // old file the difference byte stands as it is.
    if (oldpos < oldsize && oldpos + x > 0) {
      const int64_t lo = oldpos < 0 ? -oldpos : 0;
      const int64_t hi = oldsize - oldpos < x ? oldsize - oldpos : x;
      for (int64_t i = lo; i < hi; i++)
        newbuf[newpos + i] = static_cast<uint8_t>(newbuf[newpos + i] + old[oldpos + i]);
    }
    newpos += x;
    oldpos += x;

    if (y > newsize - newpos) return -1;
    if (stream->read(stream, newbuf + newpos, static_cast<int32_t>(y)) != 0) return -1;
    newpos += y;
    if (!add_fits(oldpos, z)) return -1;
    oldpos += z;
  }
  return 0;
}
