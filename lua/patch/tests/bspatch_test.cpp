// Applying patch bodies: the number encoding, the arithmetic of a record, and refusal of
// records that are out of range or cut short.
#include "bspatch.h"

#include <gtest/gtest.h>

#include <vector>

#include "bsformat.h"
#include "patch_mem.h"

namespace {

// Verifies the 8-byte sign-magnitude numbers, including the sign with a zero magnitude.
TEST(PatchNumber, DecodesSignMagnitudeAndRoundTrips) {
  struct num_case {
    uint8_t b[8];
    int64_t v;
  };
  const num_case cases[] = {
      {{0, 0, 0, 0, 0, 0, 0, 0}, 0},
      {{1, 0, 0, 0, 0, 0, 0, 0}, 1},
      {{1, 0, 0, 0, 0, 0, 0, 0x80}, -1},
      {{0x34, 0x12, 0, 0, 0, 0, 0, 0}, 0x1234},
      {{0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f}, INT64_MAX},
      {{0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, -INT64_MAX},
  };
  for (const num_case &c : cases) {
    EXPECT_EQ(bs_num_read(c.b), c.v);
    uint8_t out[8];
    bs_num_write(c.v, out);
    EXPECT_EQ(0, memcmp(out, c.b, 8)) << c.v;
  }
  const uint8_t minus_zero[8] = {0, 0, 0, 0, 0, 0, 0, 0x80};
  EXPECT_EQ(bs_num_read(minus_zero), 0);
}

// Verifies new = diff + old (mod 256) and the extra bytes, with the old position moved by z,
// and that difference bytes stand alone where the old position lies before or past the old file.
TEST(PatchBspatch, AddsOldBytesOnlyInsideTheOldFile) {
  const std::vector<uint8_t> old = bytes_of("ABCDEF");
  std::vector<uint8_t> body;
  body_record(&body, 3, 2, 1, {1, 2, 0xff}, {'x', 'y'});  // old 0..2, then old position 4
  body_record(&body, 4, 0, -10, {1, 1, 1, 1});            // old 4..7: two past the end
  body_record(&body, 4, 0, 0, {1, 1, 1, 1});              // old -2..1: two before the start
  int rc = -1;
  const std::vector<uint8_t> got = patch_body(old, body, 13, &rc);
  EXPECT_EQ(rc, 0);
  const std::vector<uint8_t> want = {'B', 'D', 'B', 'x', 'y', 'F', 'G', 1, 1, 1, 1, 'B', 'C'};
  EXPECT_EQ(got, want);
}

// Verifies that a new size of 0 reads nothing, even from an empty body.
TEST(PatchBspatch, EmptyNewFileReadsNothing) {
  int rc = -1;
  EXPECT_TRUE(patch_body(bytes_of("old"), {}, 0, &rc).empty());
  EXPECT_EQ(rc, 0);
}

// Verifies that every record out of range, and every body cut short, fails with -1.
TEST(PatchBspatch, RefusesBadRecords) {
  struct bad_case {
    const char *name;
    std::vector<uint8_t> body;
    int64_t newsize;
  };
  std::vector<bad_case> cases;
  auto add = [&](const char *name, int64_t newsize, auto build) {
    std::vector<uint8_t> b;
    build(&b);
    cases.push_back({name, b, newsize});
  };
  add("negative x", 2, [](auto *b) { body_record(b, -1, 2, 0, {}, {1, 2}); });
  add("negative y", 2, [](auto *b) { body_record(b, 2, -1, 0, {1, 2}); });
  add("x above 2^31-1", 4, [](auto *b) { body_record(b, 2147483648LL, 0, 0); });
  add("y above 2^31-1", 4, [](auto *b) { body_record(b, 0, 2147483648LL, 0); });
  add("x past new size", 2, [](auto *b) { body_record(b, 3, 0, 0, {1, 2, 3}); });
  add("y past new size", 2, [](auto *b) { body_record(b, 1, 2, 0, {1}, {2, 3}); });
  add("empty body", 2, [](auto *) {});
  add("cut in control", 2, [](auto *b) {
    body_record(b, 1, 1, 0, {1}, {2});
    b->resize(20);
  });
  add("cut in difference bytes", 4, [](auto *b) {
    body_record(b, 4, 0, 0, {1, 2, 3, 4});
    b->pop_back();
  });
  add("cut in extra bytes", 4, [](auto *b) {
    body_record(b, 1, 3, 0, {1}, {2, 3, 4});
    b->pop_back();
  });
  add("ends before the new size", 4, [](auto *b) { body_record(b, 1, 1, 0, {1}, {2}); });
  add("old position past +2^63 by x", 2, [](auto *b) {
    body_record(b, 0, 1, INT64_MAX, {}, {1});
    body_record(b, 1, 0, 0, {2});
  });
  add("old position past +2^63 by z", 2, [](auto *b) {
    body_record(b, 0, 1, INT64_MAX, {}, {1});
    body_record(b, 0, 1, 1, {}, {2});
  });
  add("old position past -2^63 by z", 2, [](auto *b) {
    body_record(b, 0, 1, -INT64_MAX, {}, {1});
    body_record(b, 0, 1, -2, {}, {2});
  });
  for (const bad_case &c : cases) {
    int rc = 0;
    patch_body(bytes_of("ABCD"), c.body, c.newsize, &rc);
    EXPECT_EQ(rc, -1) << c.name;
  }
}

}  // namespace
