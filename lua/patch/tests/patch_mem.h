// patch/tests/patch_mem.h: in-memory patch streams for the unit tests. mem_output gathers the
// body bytes and counts allocations (filling each block with a chosen byte, failing a chosen
// one); mem_input hands out a byte vector. Test-only; one thread.
#pragma once
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "bsdiff.h"
#include "bsformat.h"
#include "bspatch.h"

struct mem_output {
  patch_output out;      // out.opaque points back at this record
  std::vector<uint8_t> body;
  int writes = 0;        // write calls so far
  int fail_write = -1;   // index of the write call that fails, -1 for none
  int fail_result = -1;  // what that call returns
};

struct mem_alloc_state {
  int allocs = 0, releases = 0;
  int fail_at = -1;      // index of the allocation that fails, -1 for none
  uint8_t fill = 0xa5;   // every block starts as this byte, to expose reads before writes
};
inline mem_alloc_state g_mem_alloc;

inline void *mem_allocate(size_t n) {
  if (g_mem_alloc.allocs++ == g_mem_alloc.fail_at) return nullptr;
  void *p = malloc(n);
  if (p != nullptr) memset(p, g_mem_alloc.fill, n);
  return p;
}
inline void mem_release(void *p) {
  g_mem_alloc.releases++;
  free(p);
}
inline int mem_write(patch_output *s, const void *buf, int32_t len) {
  mem_output *m = static_cast<mem_output *>(s->opaque);
  if (m->writes++ == m->fail_write) return m->fail_result;
  const uint8_t *b = static_cast<const uint8_t *>(buf);
  m->body.insert(m->body.end(), b, b + len);
  return 0;
}
inline void mem_output_init(mem_output *m) {
  m->out = patch_output{m, mem_allocate, mem_release, mem_write};
}

struct mem_input {
  patch_input in;
  const std::vector<uint8_t> *body;
  size_t at;
};
inline int mem_read(const patch_input *s, void *buf, int32_t len) {
  mem_input *m = static_cast<mem_input *>(s->opaque);
  if (len < 0 || m->body->size() - m->at < static_cast<size_t>(len)) return -1;
  if (len > 0) memcpy(buf, m->body->data() + m->at, static_cast<size_t>(len));
  m->at += static_cast<size_t>(len);
  return 0;
}

// Builds a body record by record: x, y, z, then the difference and extra bytes.
inline void body_record(std::vector<uint8_t> *body, int64_t x, int64_t y, int64_t z,
                        const std::vector<uint8_t> &diff = {},
                        const std::vector<uint8_t> &extra = {}) {
  uint8_t n[8];
  for (int64_t v : {x, y, z}) {
    bs_num_write(v, n);
    body->insert(body->end(), n, n + 8);
  }
  body->insert(body->end(), diff.begin(), diff.end());
  body->insert(body->end(), extra.begin(), extra.end());
}

inline std::vector<uint8_t> bytes_of(const char *s) {
  return std::vector<uint8_t>(s, s + strlen(s));
}

// Runs bsdiff on old -> nw and returns its body; rc receives bsdiff's result.
inline std::vector<uint8_t> diff_body(const std::vector<uint8_t> &old,
                                      const std::vector<uint8_t> &nw, int *rc) {
  mem_output m;
  mem_output_init(&m);
  *rc = bsdiff(old.data(), static_cast<int64_t>(old.size()), nw.data(),
               static_cast<int64_t>(nw.size()), &m.out);
  return m.body;
}

// Applies body to old for a new file of newsize bytes; rc receives bspatch's result.
inline std::vector<uint8_t> patch_body(const std::vector<uint8_t> &old,
                                       const std::vector<uint8_t> &body, int64_t newsize,
                                       int *rc) {
  std::vector<uint8_t> out(static_cast<size_t>(newsize) + 1, 0xee);
  mem_input m{{nullptr, mem_read}, &body, 0};
  m.in.opaque = &m;
  *rc = bspatch(old.data(), static_cast<int64_t>(old.size()), out.data(), newsize, &m.in);
  out.resize(static_cast<size_t>(newsize));
  return out;
}
