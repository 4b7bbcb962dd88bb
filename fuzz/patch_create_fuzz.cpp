// Patch creation on fuzzed old/new pairs. The body's records must cover the new file exactly
// (the x difference bytes and y extra bytes of all records add up to its size, none negative),
// applying the body to the old file must give the new file back, and a second run must write
// the same bytes.
#include "bsformat.h"
#include "patch_fuzz.h"

namespace {

struct body_reader {
  patch_input in;
  const std::string *body;
  size_t at;
};

int body_read(const patch_input *s, void *buf, int32_t len) {
  body_reader *b = static_cast<body_reader *>(s->opaque);
  if (len < 0 || b->body->size() - b->at < static_cast<size_t>(len)) return -1;
  if (len > 0) memcpy(buf, b->body->data() + b->at, static_cast<size_t>(len));
  b->at += static_cast<size_t>(len);
  return 0;
}

}  // namespace

// Input: old length (2 bytes), old bytes, then the new bytes.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz_reader in{data, size};
  const std::string old = in.bytes(in.u16());
  const std::string nw = in.rest();
  const uint8_t *o = reinterpret_cast<const uint8_t *>(old.data());
  const uint8_t *n = reinterpret_cast<const uint8_t *>(nw.data());
  mem_sink a, b;
  mem_sink_init(&a);
  mem_sink_init(&b);
  FUZZ_CHECK(bsdiff(o, static_cast<int64_t>(old.size()), n, static_cast<int64_t>(nw.size()), &a.out) == 0);
  FUZZ_CHECK(bsdiff(o, static_cast<int64_t>(old.size()), n, static_cast<int64_t>(nw.size()), &b.out) == 0);
  FUZZ_CHECK(a.body == b.body);

  int64_t covered = 0;
  for (size_t at = 0; at < a.body.size();) {
    FUZZ_CHECK(a.body.size() - at >= kBsdiffRecordHead);
    const uint8_t *rec = reinterpret_cast<const uint8_t *>(a.body.data()) + at;
    const int64_t x = bs_num_read(rec), y = bs_num_read(rec + 8);
    FUZZ_CHECK(x >= 0 && y >= 0);
    FUZZ_CHECK(static_cast<uint64_t>(x + y) <= a.body.size() - at - kBsdiffRecordHead);
    at += kBsdiffRecordHead + static_cast<size_t>(x + y);
    covered += x + y;
  }
  FUZZ_CHECK(covered == static_cast<int64_t>(nw.size()));

  body_reader r{{nullptr, body_read}, &a.body, 0};
  r.in.opaque = &r;
  std::string back(nw.size(), '\0');
  FUZZ_CHECK(bspatch(o, static_cast<int64_t>(old.size()), reinterpret_cast<uint8_t *>(&back[0]),
                     static_cast<int64_t>(nw.size()), &r.in) == 0);
  FUZZ_CHECK(back == nw);
  FUZZ_CHECK(r.at == a.body.size());
  return 0;
}
