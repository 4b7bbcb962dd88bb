// patch_fuzz.h: in-memory patch streams shared by the two patch targets. bz_body reads the
// decompressed body of a bzip2 stream held in memory, as the file driver reads it through
// BZ2_bzRead: a read succeeds only with exactly the bytes asked for, and nothing follows the
// stream's end. mem_sink gathers what bsdiff writes. One thread.
#pragma once
#include <bzlib.h>

#include <string>

#include "bsdiff.h"
#include "bspatch.h"
#include "fuzz_support.h"

struct bz_body {
  patch_input in;
  bz_stream bz;
  bool ended, failed;
};

inline int bz_body_read(const patch_input *s, void *buf, int32_t length) {
  bz_body *b = static_cast<bz_body *>(s->opaque);
  if (length < 0) return -1;
  if (length == 0) return 0;
  if (b->ended || b->failed) return -1;
  b->bz.next_out = static_cast<char *>(buf);
  b->bz.avail_out = static_cast<unsigned>(length);
  while (b->bz.avail_out > 0) {
    const unsigned in0 = b->bz.avail_in, out0 = b->bz.avail_out;
    const int rc = BZ2_bzDecompress(&b->bz);
    if (rc == BZ_STREAM_END) {
      b->ended = true;
      break;
    }
    if (rc != BZ_OK || (b->bz.avail_in == in0 && b->bz.avail_out == out0)) {  // damaged, or cut short
      b->failed = true;
      return -1;
    }
  }
  return b->bz.avail_out == 0 ? 0 : -1;
}

// Opens the body; false when bzip2 cannot start (no memory).
inline bool bz_body_open(bz_body *b, const std::string &stream) {
  memset(b, 0, sizeof *b);
  b->in = patch_input{b, bz_body_read};
  b->bz.next_in = const_cast<char *>(stream.data());
  b->bz.avail_in = static_cast<unsigned>(stream.size());
  return BZ2_bzDecompressInit(&b->bz, 0, 0) == BZ_OK;
}

inline void bz_body_close(bz_body *b) { BZ2_bzDecompressEnd(&b->bz); }

struct mem_sink {
  patch_output out;
  std::string body;
};

inline int mem_sink_write(patch_output *s, const void *buf, int32_t len) {
  static_cast<mem_sink *>(s->opaque)->body.append(static_cast<const char *>(buf), static_cast<size_t>(len));
  return 0;
}

inline void mem_sink_init(mem_sink *m) { m->out = patch_output{m, malloc, free, mem_sink_write}; }
