// Creating patch bodies: round trips through bspatch over a table of file pairs, the record
// shapes of the simple cases, independence from uninitialised working memory, and failures.
#include "bsdiff.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "bsformat.h"
#include "patch_mem.h"

namespace {

const unsigned kSeed = 20261220;  // fixed seed of the random fixtures

std::vector<uint8_t> random_bytes(size_t n, std::mt19937 *rng) {
  std::vector<uint8_t> b(n);
  for (auto &c : b) c = static_cast<uint8_t>((*rng)());
  return b;
}

std::vector<uint8_t> repeat(const std::string &unit, size_t n) {
  std::vector<uint8_t> b;
  while (b.size() < n) b.insert(b.end(), unit.begin(), unit.end());
  b.resize(n);
  return b;
}

struct record {
  int64_t x, y, z;
  std::vector<uint8_t> diff, extra;
};

// Splits a body into its records; fails the test on a malformed body.
std::vector<record> parse_body(const std::vector<uint8_t> &body) {
  std::vector<record> recs;
  size_t at = 0;
  while (at < body.size()) {
    if (body.size() - at < 24) {
      ADD_FAILURE() << "control record cut short";
      break;
    }
    record r;
    r.x = bs_num_read(&body[at]);
    r.y = bs_num_read(&body[at + 8]);
    r.z = bs_num_read(&body[at + 16]);
    at += 24;
    if (r.x < 0 || r.y < 0 || body.size() - at < static_cast<size_t>(r.x + r.y)) {
      ADD_FAILURE() << "record lengths out of range";
      break;
    }
    r.diff.assign(body.begin() + at, body.begin() + at + r.x);
    at += r.x;
    r.extra.assign(body.begin() + at, body.begin() + at + r.y);
    at += r.y;
    recs.push_back(r);
  }
  return recs;
}

struct pair_case {
  const char *name;
  std::vector<uint8_t> old, nw;
};

std::vector<pair_case> pair_cases() {
  std::mt19937 rng(kSeed);
  const std::vector<uint8_t> text = bytes_of(
      "The echo canceller removes the loudspeaker from the microphones; the gain controller "
      "then levels the voice. Each stream goes to Java through its own spool and thread.\n");
  std::vector<uint8_t> edited = text;
  edited[4] = 'E';
  edited.insert(edited.begin() + 40, {'(', 'n', 'e', 'w', ')'});
  edited.erase(edited.begin() + 100, edited.begin() + 120);

  // Blocks of random bytes, reordered and lightly changed: long matches at moved offsets.
  const std::vector<uint8_t> a = random_bytes(3000, &rng), b = random_bytes(2000, &rng),
                             c = random_bytes(1000, &rng);
  std::vector<uint8_t> old_blocks = a, new_blocks = c;
  old_blocks.insert(old_blocks.end(), b.begin(), b.end());
  old_blocks.insert(old_blocks.end(), c.begin(), c.end());
  new_blocks.insert(new_blocks.end(), a.begin(), a.end());
  new_blocks.insert(new_blocks.end(), b.begin(), b.end());
  for (size_t i = 17; i < new_blocks.size(); i += 331) new_blocks[i] ^= 0x5a;

  std::vector<uint8_t> big_old = random_bytes(40000, &rng), big_new = big_old;
  for (size_t i = 0; i < big_new.size(); i += 997) big_new[i] = static_cast<uint8_t>(rng());
  big_new.insert(big_new.begin() + 20000, 300, 0x00);

  return {
      {"both empty", {}, {}},
      {"empty new", text, {}},
      {"empty old", {}, text},
      {"identical", text, text},
      {"shorter", text, std::vector<uint8_t>(text.begin() + 30, text.end() - 30)},
      {"longer", text, [&] { auto v = text; v.insert(v.end(), text.begin(), text.end()); return v; }()},
      {"edited text", text, edited},
      {"shifted binary blocks", old_blocks, new_blocks},
      {"repetitive", repeat("abcabcabd", 5000), repeat("abcabd", 6000)},
      {"one byte value", std::vector<uint8_t>(4000, 7), std::vector<uint8_t>(4100, 7)},
      {"unrelated", random_bytes(500, &rng), random_bytes(700, &rng)},
      {"random with edits", big_old, big_new},
  };
}

// Verifies that applying the created body to the old bytes gives the new bytes exactly.
TEST(PatchBsdiff, RoundTripsFilePairs) {
  for (const pair_case &c : pair_cases()) {
    int rc = -1;
    const std::vector<uint8_t> body = diff_body(c.old, c.nw, &rc);
    ASSERT_EQ(rc, 0) << c.name;
    const std::vector<uint8_t> got = patch_body(c.old, body, c.nw.size(), &rc);
    EXPECT_EQ(rc, 0) << c.name;
    EXPECT_TRUE(got == c.nw) << c.name << " (seed " << kSeed << ")";
  }
}

// Verifies the record shapes of the simple cases: no record for an empty new file, one record
// of zero differences for identical files, one record of extra bytes for an empty old file.
TEST(PatchBsdiff, SimpleCasesGiveOneRecordShape) {
  const std::vector<uint8_t> text = bytes_of("identical contents, forty bytes long....");
  int rc = -1;
  EXPECT_TRUE(diff_body(text, {}, &rc).empty());
  EXPECT_EQ(rc, 0);

  std::vector<record> recs = parse_body(diff_body(text, text, &rc));
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].x, static_cast<int64_t>(text.size()));
  EXPECT_EQ(recs[0].y, 0);
  EXPECT_EQ(recs[0].diff, std::vector<uint8_t>(text.size(), 0));

  recs = parse_body(diff_body({}, text, &rc));
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].x, 0);
  EXPECT_EQ(recs[0].z, 0);
  EXPECT_EQ(recs[0].extra, text);
}

// Verifies that one inserted run in a long text becomes a difference record, the run as extra
// bytes, and a move back over it, with no further records.
TEST(PatchBsdiff, InsertionBecomesExtraBytes) {
  std::mt19937 rng(kSeed);
  const std::vector<uint8_t> old = random_bytes(2000, &rng);
  std::vector<uint8_t> nw = old;
  const std::vector<uint8_t> run = bytes_of("INSERTED RUN OF BYTES");
  nw.insert(nw.begin() + 1000, run.begin(), run.end());
  int rc = -1;
  const std::vector<record> recs = parse_body(diff_body(old, nw, &rc));
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0].x, 1000);
  EXPECT_EQ(recs[0].extra, run);
  EXPECT_EQ(recs[0].z, 0);
  EXPECT_EQ(recs[1].x, 1000);
  EXPECT_EQ(recs[1].y, 0);
  EXPECT_EQ(recs[0].diff, std::vector<uint8_t>(1000, 0));
  EXPECT_EQ(recs[1].diff, std::vector<uint8_t>(1000, 0));
}

// Verifies the exact records for a pair with an edited word, two swapped runs and a new tail:
// the records the published bsdiff 4.3 algorithm gives (the distribution's bsdiff tool, in its
// three-stream BSDIFF40 container, writes the same control, difference and extra bytes).
TEST(PatchBsdiff, MatchesPublishedRecords) {
  const std::vector<uint8_t> old = bytes_of(
      "alpha beta gamma delta epsilon zeta eta theta iota kappa lambda mu nu xi omicron pi rho "
      "sigma tau\n");
  const std::vector<uint8_t> nw = bytes_of(
      "alpha beta gamma delta EPSILON zeta eta theta iota omicron pi rho sigma tau kappa lambda "
      "mu nu xi; done\n");
  int rc = -1;
  const std::vector<record> recs = parse_body(diff_body(old, nw, &rc));
  ASSERT_EQ(recs.size(), 3u);
  const int64_t want[3][3] = {{50, 0, 22}, {25, 0, -47}, {22, 7, 25}};
  for (int k = 0; k < 3; k++) {
    EXPECT_EQ(recs[k].x, want[k][0]) << k;
    EXPECT_EQ(recs[k].y, want[k][1]) << k;
    EXPECT_EQ(recs[k].z, want[k][2]) << k;
  }
  std::vector<uint8_t> diff0(50, 0);
  std::fill(diff0.begin() + 23, diff0.begin() + 30, 0xe0);  // 'E' - 'e' over "EPSILON"
  EXPECT_EQ(recs[0].diff, diff0);
  EXPECT_EQ(recs[1].diff, std::vector<uint8_t>(25, 0));
  EXPECT_EQ(recs[2].extra, bytes_of("; done\n"));
}

// Plain reference of the difference scan, record for record: suffixes ordered by a comparison
// sort, then the bisection, the match scoring against lastoffset and the forward, backward and
// overlap cuts written out one step at a time.
std::vector<uint8_t> reference_body(const std::vector<uint8_t> &old,
                                    const std::vector<uint8_t> &nw) {
  const int64_t oldsize = old.size(), newsize = nw.size();
  std::vector<int64_t> I(oldsize + 1);
  for (int64_t i = 0; i <= oldsize; i++) I[i] = i;
  std::sort(I.begin(), I.end(), [&](int64_t a, int64_t b) {
    return std::lexicographical_compare(old.begin() + a, old.end(), old.begin() + b, old.end());
  });
  auto common = [&](int64_t o, int64_t n) {  // equal leading bytes of old from o and new from n
    int64_t k = 0;
    while (o + k < oldsize && n + k < newsize && old[o + k] == nw[n + k]) k++;
    return k;
  };
  auto search = [&](int64_t scan, int64_t *pos) {
    int64_t st = 0, en = oldsize;
    while (en - st >= 2) {
      const int64_t mid = st + (en - st) / 2;
      const int64_t n = std::min(oldsize - I[mid], newsize - scan);
      if (std::lexicographical_compare(old.begin() + I[mid], old.begin() + I[mid] + n,
                                       nw.begin() + scan, nw.begin() + scan + n))
        st = mid;
      else
        en = mid;
    }
    const int64_t x = common(I[st], scan), y = common(I[en], scan);
    *pos = x > y ? I[st] : I[en];
    return x > y ? x : y;
  };
  std::vector<uint8_t> body;
  auto put = [&](int64_t v) {
    uint8_t b[8];
    bs_num_write(v, b);
    body.insert(body.end(), b, b + 8);
  };
  int64_t scan = 0, len = 0, pos = 0, lastscan = 0, lastpos = 0, lastoffset = 0;
  while (scan < newsize) {
    int64_t oldscore = 0;
    scan += len;
    int64_t scsc = scan;
    while (scan < newsize) {
      len = search(scan, &pos);
      for (; scsc < scan + len; scsc++)
        if (scsc + lastoffset < oldsize && old[scsc + lastoffset] == nw[scsc]) oldscore++;
      if ((len == oldscore && len != 0) || len > oldscore + 8) break;
      if (scan + lastoffset < oldsize && old[scan + lastoffset] == nw[scan]) oldscore--;
      scan++;
    }
    if (len == oldscore && scan != newsize) continue;
    int64_t s = 0, Sf = 0, lenf = 0;
    for (int64_t i = 0; lastscan + i < scan && lastpos + i < oldsize; i++) {
      if (old[lastpos + i] == nw[lastscan + i]) s++;
      if (2 * s - (i + 1) > 2 * Sf - lenf) { Sf = s; lenf = i + 1; }
    }
    int64_t lenb = 0;
    if (scan < newsize) {
      int64_t Sb = 0;
      s = 0;
      for (int64_t i = 1; scan >= lastscan + i && pos >= i; i++) {
        if (old[pos - i] == nw[scan - i]) s++;
        if (2 * s - i > 2 * Sb - lenb) { Sb = s; lenb = i; }
      }
    }
    if (lastscan + lenf > scan - lenb) {
      const int64_t overlap = (lastscan + lenf) - (scan - lenb);
      int64_t Ss = 0, lens = 0;
      s = 0;
      for (int64_t i = 0; i < overlap; i++) {
        if (nw[lastscan + lenf - overlap + i] == old[lastpos + lenf - overlap + i]) s++;
        if (nw[scan - lenb + i] == old[pos - lenb + i]) s--;
        if (s > Ss) { Ss = s; lens = i + 1; }
      }
      lenf += lens - overlap;
      lenb -= lens;
    }
    put(lenf);
    put((scan - lenb) - (lastscan + lenf));
    put((pos - lenb) - (lastpos + lenf));
    for (int64_t i = 0; i < lenf; i++)
      body.push_back(static_cast<uint8_t>(nw[lastscan + i] - old[lastpos + i]));
    body.insert(body.end(), nw.begin() + lastscan + lenf, nw.begin() + scan - lenb);
    lastscan = scan - lenb;
    lastpos = pos - lenb;
    lastoffset = pos - scan;
  }
  return body;
}

// Verifies that the body equals the plain reference byte for byte on seeded pairs that exercise
// every scan rule: ties in the bisection, matches just beyond the 8-byte margin, backward
// extensions reaching the previous record, overlapping extensions, moved and repeated blocks.
TEST(PatchBsdiff, BodyMatchesPlainReference) {
  std::mt19937 rng(kSeed);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  for (int t = 0; t < 300; t++) {
    const int alphabet = std::vector<int>{2, 3, 4, 256}[pick(4)];
    std::vector<uint8_t> old(pick(300)), nw;
    for (auto &c : old) c = static_cast<uint8_t>(pick(alphabet));
    if (t % 5 == 0) {  // unrelated new bytes
      nw.resize(pick(300));
      for (auto &c : nw) c = static_cast<uint8_t>(pick(alphabet));
    } else {  // old with changed bytes, inserted and removed runs, and on some a rotation
      nw = old;
      for (int e = pick(8); e > 0; e--) {
        const size_t at = pick(static_cast<int>(nw.size()) + 1);
        const int op = pick(3);
        if (op == 0 && at < nw.size()) {
          nw[at] = static_cast<uint8_t>(pick(alphabet));
        } else if (op == 1) {
          std::vector<uint8_t> run(1 + pick(40));
          for (auto &c : run) c = static_cast<uint8_t>(pick(alphabet));
          nw.insert(nw.begin() + at, run.begin(), run.end());
        } else {
          nw.erase(nw.begin() + at, nw.begin() + std::min(nw.size(), at + 1 + pick(40)));
        }
      }
      if (t % 5 == 2) std::rotate(nw.begin(), nw.begin() + nw.size() / 2, nw.end());
    }
    int rc = -1;
    const std::vector<uint8_t> body = diff_body(old, nw, &rc);
    ASSERT_EQ(rc, 0);
    ASSERT_TRUE(body == reference_body(old, nw)) << "pair " << t << " (seed " << kSeed << ")";
  }
}

// Verifies that the body is the same whatever the working memory held before, and the same on
// every run: blocks filled with 0xa5 and with 0x5a give equal bytes.
TEST(PatchBsdiff, BodyIsDeterministic) {
  for (const pair_case &c : pair_cases()) {
    int rc = -1;
    g_mem_alloc.fill = 0xa5;
    const std::vector<uint8_t> first = diff_body(c.old, c.nw, &rc);
    g_mem_alloc.fill = 0x5a;
    const std::vector<uint8_t> second = diff_body(c.old, c.nw, &rc);
    g_mem_alloc.fill = 0xa5;
    EXPECT_TRUE(first == second) << c.name;
  }
}

// Verifies that a failed allocation at each step, or a failed write at each call (the result -1,
// or any other result than 0), returns -1 and releases every block taken.
TEST(PatchBsdiff, FailuresReturnMinusOneAndReleaseAll) {
  const std::vector<uint8_t> old = bytes_of("old text with some words in it, long enough");
  const std::vector<uint8_t> nw = bytes_of("new text with other words in it, long enough!");
  for (int step = 0; step < 3; step++) {
    g_mem_alloc = mem_alloc_state{};
    g_mem_alloc.fail_at = step;
    int rc = 0;
    diff_body(old, nw, &rc);
    EXPECT_EQ(rc, -1) << "allocation " << step;
    EXPECT_EQ(g_mem_alloc.releases, 2) << "allocation " << step;
  }
  g_mem_alloc = mem_alloc_state{};
  mem_output probe;
  mem_output_init(&probe);
  ASSERT_EQ(bsdiff(old.data(), old.size(), nw.data(), nw.size(), &probe.out), 0);
  ASSERT_GT(probe.writes, 1);
  for (int result : {-1, 1}) {
    for (int call = 0; call < probe.writes; call++) {
      g_mem_alloc = mem_alloc_state{};
      mem_output m;
      mem_output_init(&m);
      m.fail_write = call;
      m.fail_result = result;
      EXPECT_EQ(bsdiff(old.data(), old.size(), nw.data(), nw.size(), &m.out), -1)
          << "write " << call << " returning " << result;
      EXPECT_EQ(g_mem_alloc.allocs, g_mem_alloc.releases) << call;
    }
  }
  g_mem_alloc = mem_alloc_state{};
}

}  // namespace
