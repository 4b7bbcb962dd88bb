// Suffix sorting checked against a plain comparison sort of all suffixes.
#include "qsufsort.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace {

// Reference order: lexicographic by unsigned bytes, a prefix before the longer suffix.
std::vector<int64_t> naive_suffix_array(const std::vector<uint8_t> &b) {
  std::vector<int64_t> sa(b.size() + 1);
  for (size_t i = 0; i < sa.size(); i++) sa[i] = static_cast<int64_t>(i);
  std::sort(sa.begin(), sa.end(), [&](int64_t x, int64_t y) {
    return std::lexicographical_compare(b.begin() + x, b.end(), b.begin() + y, b.end());
  });
  return sa;
}

std::vector<uint8_t> random_bytes(size_t n, unsigned seed, int alphabet) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> b(n);
  for (auto &c : b) c = static_cast<uint8_t>(rng() % alphabet);
  return b;
}

std::vector<uint8_t> repeat(const std::string &unit, size_t n) {
  std::vector<uint8_t> b;
  while (b.size() < n) b.insert(b.end(), unit.begin(), unit.end());
  b.resize(n);
  return b;
}

struct sort_case {
  const char *name;
  std::vector<uint8_t> data;
};

// Verifies that the suffix array equals the reference order on inputs that exercise single
// buckets, long equal runs (deep doubling), periods, and large groups split by partition.
TEST(PatchQsufsort, MatchesReferenceOrder) {
  const sort_case cases[] = {
      {"empty", {}},
      {"one byte", {0x41}},
      {"banana", {'b', 'a', 'n', 'a', 'n', 'a'}},
      {"extreme bytes", {0xff, 0x00, 0xff, 0x00, 0x00, 0xff}},
      {"one value x1000", repeat("a", 1000)},
      {"period 3", repeat("abc", 601)},
      {"period 17", repeat("abcdefghijklmnopq", 700)},
      {"binary alphabet", random_bytes(3000, 7, 2)},
      {"four letters", random_bytes(4000, 11, 4)},
      {"full bytes", random_bytes(5000, 13, 256)},
  };
  for (const sort_case &c : cases) {
    const int64_t n = static_cast<int64_t>(c.data.size());
    std::vector<int64_t> I(n + 1), V(n + 1);
    qsufsort(I.data(), V.data(), c.data.data(), n);
    EXPECT_EQ(I, naive_suffix_array(c.data)) << c.name;
  }
}

}  // namespace
