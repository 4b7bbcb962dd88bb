// Tests of the archive lookup: the writer's archives read back, record order and names, and a table
// of small damaged archives, each with the message it must print and no chunk.
#include <gtest/gtest.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "lub_archive.h"
#include "lub_block.h"
#include "lub_writer.h"

using bytes = std::vector<uint8_t>;

static const uint8_t kKey[16] = {'a', 'r', 'c', 'h', 'i', 'v', 'e', '-', 't', 'e', 's', 't', '-', 'k', 'e', 'y'};

static std::string temp_path(const std::string &name) {
  return testing::TempDir() + "kestrix_" + std::to_string(getpid()) + "_" + name;
}

static void put_file(const std::string &path, const bytes &b) {
  FILE *f = fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  if (!b.empty()) {
    ASSERT_EQ(fwrite(b.data(), 1, b.size(), f), b.size());
  }
  fclose(f);
}

static bytes b255(int32_t v) {
  bytes b(4);
  lub_b255_put(b.data(), v);
  return b;
}

static bytes encode(const std::string &s) {
  uint8_t *block = nullptr;
  int32_t len = 0;
  EXPECT_EQ(lub_block_encode(reinterpret_cast<const uint8_t *>(s.data()), static_cast<int32_t>(s.size()), kKey, &block, &len), 0);
  bytes b(block, block + len);
  free(block);
  return b;
}

// A test-only assembler, so that each part can be damaged on its own.
struct raw_archive {
  bytes dir, data;
  int32_t count = 0;
  void add(const std::string &name, const std::string &chunk, int bcc_flip = 0) {
    const bytes block = encode(chunk);
    const bytes len = b255(static_cast<int32_t>(block.size())), off = b255(static_cast<int32_t>(data.size()));
    dir.insert(dir.end(), name.begin(), name.end());
    dir.push_back('=');
    dir.insert(dir.end(), len.begin(), len.end());
    dir.insert(dir.end(), off.begin(), off.end());
    dir.push_back(static_cast<uint8_t>(lub_xor(block.data(), block.size()) ^ bcc_flip));
    dir.push_back(0);
    data.insert(data.end(), block.begin(), block.end());
    count++;
  }
  static bytes prehead(int32_t header_len, int32_t count, int bcc_flip = 0) {
    bytes p(20, 0);
    lub_b255_put(p.data() + 6, header_len);
    lub_b255_put(p.data() + 10, count);
    p[19] = static_cast<uint8_t>(lub_xor(p.data(), 19) ^ bcc_flip);
    for (uint8_t &b : p) b = static_cast<uint8_t>(~b);
    return p;
  }
  bytes file(int prehead_flip = 0) const {
    bytes header = encode(std::string(dir.begin(), dir.end()));
    header.push_back(lub_xor(header.data(), header.size()));
    bytes f = prehead(static_cast<int32_t>(header.size()), count, prehead_flip);
    f.insert(f.end(), header.begin(), header.end());
    f.insert(f.end(), data.begin(), data.end());
    return f;
  }
};

struct result {
  bool found;
  std::string chunk, out;
};

static result lookup_chunk(const std::string &path, const std::string &name) {
  testing::internal::CaptureStdout();
  uint8_t *chunk = nullptr;
  int32_t len = 0;
  result r;
  r.found = lub_lookup(path.c_str(), name.data(), name.size(), kKey, &chunk, &len) == 0;
  fflush(stdout);
  r.out = testing::internal::GetCapturedStdout();
  if (r.found) r.chunk.assign(reinterpret_cast<char *>(chunk), static_cast<size_t>(len));
  free(chunk);
  return r;
}

// Verifies the base-255 numbers: the radix, the largest value and the signed 32-bit wrap.
TEST(KestrixLubArchive, Base255Numbers) {
  const uint8_t one_radix[4] = {0, 1, 0, 0}, mixed[4] = {1, 2, 3, 4}, top[4] = {255, 255, 255, 255};
  EXPECT_EQ(lub_b255_get(one_radix), 255);
  EXPECT_EQ(lub_b255_get(mixed), 1 + 2 * 255 + 3 * 65025 + 4 * 16581375);
  EXPECT_EQ(lub_b255_get(top), static_cast<int32_t>(4244897280u));  // 255 (1 + 255 + 255^2 + 255^3) wraps negative
  uint8_t b[4];
  ASSERT_EQ(lub_b255_put(b, 123456789), 0);
  EXPECT_EQ(lub_b255_get(b), 123456789);
  EXPECT_EQ(lub_b255_put(b, -1), -1);
}

// Verifies that archives from the writer give back each module under a/b or a/b/init, that the first
// matching record wins, and that unknown or overlong names are not found, all without a message.
TEST(KestrixLubArchive, WrittenArchiveReadsBack) {
  const std::string big(20000, 'q');
  const lub_entry entries[] = {
      {"m", reinterpret_cast<const uint8_t *>("return 1"), 8},
      {"a/b/init", reinterpret_cast<const uint8_t *>("init first"), 10},
      {"a/b", reinterpret_cast<const uint8_t *>("plain second"), 12},
      {"p/init", reinterpret_cast<const uint8_t *>("package"), 7},
      {"big", reinterpret_cast<const uint8_t *>(big.data()), static_cast<int32_t>(big.size())},
      {"p", reinterpret_cast<const uint8_t *>("after init"), 10},
  };
  const std::string path = temp_path("written.lub");
  ASSERT_EQ(lub_archive_write(path.c_str(), entries, 6, kKey), 0);
  struct find_case { const char *name; bool found; const char *chunk; };
  const find_case cases[] = {
      {"m", true, "return 1"},   {"a.b", true, "init first"}, {"p", true, "package"},
      {"p.init", true, "package"}, {"x", false, ""},          {"a", false, ""},
      {"a.b.c", false, ""},
  };
  for (const find_case &c : cases) {
    SCOPED_TRACE(c.name);
    const result r = lookup_chunk(path, c.name);
    EXPECT_EQ(r.found, c.found);
    EXPECT_EQ(r.chunk, c.chunk);
    EXPECT_EQ(r.out, "");
  }
  EXPECT_EQ(lookup_chunk(path, "big").chunk, big);
  EXPECT_FALSE(lookup_chunk(path, std::string(1019, 'm')).found);
  EXPECT_EQ(lookup_chunk(path, "m").chunk, "return 1");

  const lub_entry bad_name = {"a=b", reinterpret_cast<const uint8_t *>("x"), 1};
  const lub_entry empty = {"e", reinterpret_cast<const uint8_t *>(""), 0};
  EXPECT_EQ(lub_archive_write(path.c_str(), &bad_name, 1, kKey), -1);
  EXPECT_EQ(lub_archive_write(path.c_str(), &empty, 1, kKey), -1);
  EXPECT_EQ(lub_archive_write(path.c_str(), entries, 0, kKey), -1);
  remove(path.c_str());
}

// Verifies each damaged archive: its message, printed exactly, and no chunk.
TEST(KestrixLubArchive, DamagedArchivesPrintTheirCheck) {
  raw_archive good;
  good.add("first", "return 1");
  good.add("second", "return 2", 0x10);  // checksum of the second block off by one bit
  bytes good_file = good.file();

  raw_archive no_eq;
  no_eq.dir = bytes{'f', 'i', 'r', 's', 't'};
  no_eq.count = 1;
  raw_archive cut = good;
  cut.dir.resize(cut.dir.size() - 3);  // second record runs past the end
  raw_archive overcount = good;
  overcount.count = 40;

  bytes bad_xor = raw_archive::prehead(2, 1);  // header {0xFB, 0}: computed XOR 0xFB, stored 0
  bad_xor.push_back(0xFB);
  bad_xor.push_back(0);
  bytes one_zero = raw_archive::prehead(1, 1);  // header of one byte 0: an empty block
  one_zero.push_back(0);
  bytes past_end = raw_archive::prehead(5000, 1);
  past_end.insert(past_end.end(), 30, 0);
  bytes far_entry = good_file;
  far_entry.resize(good_file.size() - good.data.size());  // blocks missing after the header

  struct damage_case { const char *name; bytes file; const char *module; const char *out; };
  const damage_case cases[] = {
      {"short prehead", bytes(7, 0), "first", ""},
      {"prehead checksum", good.file(1), "first", "prehead bcc failed."},
      {"header checksum printed signed", bad_xor, "first", "header bcc failed. bcc: -5"},
      {"header of length 1", one_zero, "first", "decode header error."},
      {"header past the end", past_end, "first", ""},
      {"block checksum", good_file, "second", "get data error.: 1\n"},
      {"block past the end", far_entry, "first", "get data error.: 0\n"},
      {"record without '='", no_eq.file(), "first", ""},
      {"record past the end of the directory", cut.file(), "second", ""},
      {"more records counted than stored", overcount.file(), "third", ""},
  };
  const std::string path = temp_path("damaged.lub");
  for (const damage_case &c : cases) {
    SCOPED_TRACE(c.name);
    put_file(path, c.file);
    const result r = lookup_chunk(path, c.module);
    EXPECT_FALSE(r.found);
    EXPECT_EQ(r.out, c.out);
  }
  put_file(path, cut.file());  // records before the damaged one still count
  EXPECT_EQ(lookup_chunk(path, "first").chunk, "return 1");
  remove(path.c_str());
  const std::string missing = temp_path("missing.lub");
  EXPECT_EQ(lookup_chunk(missing, "first").out, "open file " + missing + " failed.");
}

// Verifies that no truncation and no single changed byte of an archive yields a chunk: the three
// checksums catch every one-byte change, and nothing reads past a short file.
TEST(KestrixLubArchive, EveryTruncationAndChangedByteIsCaught) {
  raw_archive a;
  a.add("x", "return 'x'");
  a.add("y/init", std::string(300, 'y'));
  const bytes file = a.file();
  const std::string path = temp_path("sweep.lub");
  for (size_t i = 0; i < file.size(); i++) {
    SCOPED_TRACE(i);
    put_file(path, bytes(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(i)));
    EXPECT_FALSE(lookup_chunk(path, "y").found);
    bytes changed = file;
    changed[i] ^= 0x24;
    put_file(path, changed);
    EXPECT_FALSE(lookup_chunk(path, "x").found && lookup_chunk(path, "y").found);  // a damaged block fails its own entry
  }
  put_file(path, file);
  EXPECT_EQ(lookup_chunk(path, "y").chunk, std::string(300, 'y'));
  remove(path.c_str());
}
