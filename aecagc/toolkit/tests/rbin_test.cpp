#include "toolkit/rbin.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "counting_alloc.h"
#include "rbin_writer.h"
#include "test_temp_dir.h"

namespace {

std::string le32(int32_t v) { return rbin_le32(v); }

std::string inv(std::string s) {
  for (char &c : s) c = static_cast<char>(~static_cast<unsigned char>(c));
  return s;
}

std::string all_bytes() {
  std::string s;
  for (int i = 0; i < 256; ++i) s.push_back(static_cast<char>(i));
  return s;
}

std::string str(const byte_ref *r) { return std::string(r->data, static_cast<size_t>(r->len)); }

rbin_item *load(rbin *r, const std::string &name) {
  return rbin_load(r, name.data(), static_cast<int32_t>(name.size()));
}

const char kCfgText[] = "config {\n  frameShift = 256;\n}\n";

}  // namespace

// Verifies the archive round trip: names stored complemented and found after decoding, data
// complemented back for a name ending in 'r', stored as is otherwise, followed by a zero byte.
TEST(Rbin, RoundTripDecodesNamesAndInvertedData) {
  std::string path = test_temp_dir() + "/a.rbin";
  ASSERT_TRUE(rbin_write_file(path, {{"./aec.cfg.r", kCfgText}, {"./Bias.bin", all_bytes()}, {"", "x"}}));
  std::string raw = test_read_file(path);
  EXPECT_EQ(raw.substr(0, 8), le32(3) + le32(11));
  EXPECT_EQ(raw.substr(8, 11), inv("./aec.cfg.r"));
  int32_t cfg_offset = 4 + (4 + 11 + 8) + (4 + 10 + 8) + (4 + 0 + 8);
  EXPECT_EQ(raw.substr(cfg_offset, sizeof kCfgText - 1), inv(kCfgText));
  EXPECT_EQ(raw.substr(cfg_offset + sizeof kCfgText - 1, 256), all_bytes());

  rbin *r = rbin_new();
  ASSERT_NE(r, nullptr);
  ASSERT_EQ(rbin_open(r, path.c_str()), 0);
  EXPECT_EQ(r->count, 3);
  rbin_item *cfg = load(r, "./aec.cfg.r");
  ASSERT_NE(cfg, nullptr);
  EXPECT_EQ(cfg->flags & RBIN_ITEM_INVERTED, RBIN_ITEM_INVERTED);
  EXPECT_EQ(cfg->offset, cfg_offset);
  EXPECT_EQ(str(cfg->data), kCfgText);
  EXPECT_EQ(cfg->data->data[cfg->data->len], '\0');
  EXPECT_EQ(cfg->owner, r);
  rbin_item *bias = load(r, "./Bias.bin");
  ASSERT_NE(bias, nullptr);
  EXPECT_EQ(bias->flags & RBIN_ITEM_INVERTED, 0);
  EXPECT_EQ(str(bias->data), all_bytes());
  rbin_item *empty = rbin_find(r, "", 0);
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(empty->flags, 0);
  EXPECT_EQ(rbin_find(r, "./aec.cfg", 9), nullptr);
  EXPECT_EQ(rbin_find(r, inv("./aec.cfg.r").data(), 11), nullptr);
  rbin_delete(r);
}

// Verifies the caller-buffer path of weight loaders: find, seek the shared file to the offset,
// read, and invert when the flag says so.
TEST(Rbin, CallerReadsEntryThroughTheOpenFile) {
  std::string path = test_temp_dir() + "/w.rbin";
  ASSERT_TRUE(rbin_write_file(path, {{"./DNN_w0.bin", "\x01\x02\x03\x04"}, {"./x.r", "abc"}}));
  rbin *r = rbin_new();
  ASSERT_EQ(rbin_open(r, path.c_str()), 0);
  for (const char *name : {"./DNN_w0.bin", "./x.r"}) {
    rbin_item *it = rbin_find(r, name, static_cast<int32_t>(std::strlen(name)));
    ASSERT_NE(it, nullptr);
    EXPECT_EQ(it->data, nullptr);
    std::vector<char> buf(static_cast<size_t>(it->length));
    ASSERT_EQ(std::fseek(r->file, it->offset, SEEK_SET), 0);
    ASSERT_EQ(std::fread(buf.data(), 1, buf.size(), r->file), buf.size());
    if (it->flags & RBIN_ITEM_INVERTED) rbin_invert(buf.data(), it->length);
    EXPECT_EQ(std::string(buf.data(), buf.size()), name[2] == 'D' ? "\x01\x02\x03\x04" : "abc");
  }
  rbin_delete(r);
}

// Verifies that an entry is read from the file at most once: after the file changes on disk,
// a second load returns the same record and the data read the first time.
TEST(Rbin, SecondLoadDoesNotReadAgain) {
  std::string path = test_temp_dir() + "/twice.rbin";
  ASSERT_TRUE(rbin_write_file(path, {{"./Vars.bin", "first"}}));
  rbin *r = rbin_new();
  ASSERT_EQ(rbin_open(r, path.c_str()), 0);
  rbin_item *a = load(r, "./Vars.bin");
  ASSERT_NE(a, nullptr);
  byte_ref *data = a->data;
  FILE *f = std::fopen(path.c_str(), "r+b");
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(std::fseek(f, a->offset, SEEK_SET), 0);
  std::fwrite("XXXXX", 1, 5, f);
  std::fclose(f);
  rbin_item *b = load(r, "./Vars.bin");
  EXPECT_EQ(b, a);
  EXPECT_EQ(b->data, data);
  EXPECT_EQ(str(b->data), "first");
  rbin_delete(r);
}

// Verifies that of two records with the same name the first one is found and loaded.
TEST(Rbin, DuplicateNamesFindTheFirst) {
  std::string path = test_temp_dir() + "/dup.rbin";
  ASSERT_TRUE(rbin_write_file(path, {{"./Bias.bin", "one"}, {"./Bias.bin", "two"}}));
  rbin *r = rbin_new();
  ASSERT_EQ(rbin_open(r, path.c_str()), 0);
  rbin_item *it = load(r, "./Bias.bin");
  ASSERT_NE(it, nullptr);
  EXPECT_EQ(it, r->first);
  EXPECT_EQ(str(it->data), "one");
  rbin_delete(r);
}

// Verifies that a second rbin_open replaces the directory with the new archive's: an entry of
// the first archive is no longer found (its offset would read the wrong file), the new ones are.
TEST(Rbin, SecondOpenReplacesTheDirectory) {
  std::string dir = test_temp_dir();
  ASSERT_TRUE(rbin_write_file(dir + "/one.rbin", {{"./Bias.bin", "first archive"}}));
  ASSERT_TRUE(rbin_write_file(dir + "/two.rbin", {{"./Vars.bin", "second"}, {"./x", "y"}}));
  rbin *r = rbin_new();
  ASSERT_EQ(rbin_open(r, (dir + "/one.rbin").c_str()), 0);
  ASSERT_EQ(rbin_open(r, (dir + "/two.rbin").c_str()), 0);
  EXPECT_EQ(r->count, 2);
  EXPECT_EQ(rbin_find(r, "./Bias.bin", 10), nullptr);
  rbin_item *vars = load(r, "./Vars.bin");
  ASSERT_NE(vars, nullptr);
  EXPECT_EQ(str(vars->data), "second");
  EXPECT_EQ(r->first, vars);
  rbin_delete(r);
}

// Verifies rbin_open on hand-made directories: empty or negative counts open with no entries;
// every cut or impossible directory fails and leaves the reader without a file.
TEST(Rbin, OpenHandMadeDirectories) {
  struct Case {
    const char *what;
    std::string bytes;
    int expect;
    int32_t entries;
  };
  std::string rec = le32(3) + inv("abc") + le32(100) + le32(4);
  const Case cases[] = {
      {"count 0", le32(0), 0, 0},
      {"negative count", le32(-5) + "junk", 0, 0},
      {"empty file", "", -1, 0},
      {"cut count", std::string("\x01\x00", 2), -1, 0},
      {"cut directory: second record missing", le32(2) + rec, -1, 1},
      {"cut inside a name", le32(1) + le32(3) + inv("ab"), -1, 0},
      {"cut inside the length", le32(1) + le32(3) + inv("abc") + le32(100) + "\x04", -1, 0},
      {"negative name length", le32(1) + le32(-1) + le32(0) + le32(0), -1, 0},
      {"name length past the end", le32(1) + le32(0x7fffffff) + le32(0) + le32(0), -1, 0},
      {"one record", le32(1) + rec, 0, 1},
  };
  std::string dir = test_temp_dir();
  for (const Case &c : cases) {
    std::string path = dir + "/case.rbin";
    ASSERT_TRUE(test_write_file(path, c.bytes));
    rbin *r = rbin_new();
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(rbin_open(r, path.c_str()), c.expect) << c.what;
    EXPECT_EQ(r->file == nullptr, c.expect != 0) << c.what;
    EXPECT_EQ(r->count, c.entries) << c.what;
    if (c.entries == 0) {
      EXPECT_EQ(rbin_find(r, "abc", 3), nullptr) << c.what;
    }
    rbin_delete(r);
  }
  rbin *r = rbin_new();
  EXPECT_EQ(rbin_open(r, (dir + "/missing.rbin").c_str()), -1);
  // only a regular file is an archive: a FIFO without a writer fails at once instead of
  // blocking, a folder and a device (which would read as an empty archive) fail too
  ASSERT_EQ(mkfifo((dir + "/fifo.rbin").c_str(), 0600), 0);
  for (const std::string &path : {dir + "/fifo.rbin", dir, std::string("/dev/zero")}) {
    EXPECT_EQ(rbin_open(r, path.c_str()), -1) << path;
    EXPECT_EQ(r->file, nullptr) << path;
  }
  EXPECT_EQ(rbin_open(nullptr, "x"), -1);
  EXPECT_EQ(rbin_open(r, nullptr), -1);
  rbin_delete(r);
  rbin_delete(nullptr);
}

// Verifies rbin_load on entries whose data cannot be had: each gives null and stays unloaded,
// while a sound entry of the same archive still loads.
TEST(Rbin, LoadRejectsBadEntries) {
  struct Case {
    const char *name;
    int32_t offset;
    int32_t length;
  };
  const Case cases[] = {
      {"ok", 0, 4},            // offset 0 is patched to the data area below
      {"empty", 0, 0},
      {"past_end", 1000, 4},
      {"long", 0, 1000},
      {"neg_len", 0, -4},
      {"neg_off", -8, 4},
  };
  std::string dir_bytes = le32(6);
  int32_t data_at = 4;
  for (const Case &c : cases) data_at += 4 + static_cast<int32_t>(std::strlen(c.name)) + 8;
  for (const Case &c : cases) {
    dir_bytes += le32(static_cast<int32_t>(std::strlen(c.name))) + inv(c.name);
    dir_bytes += le32(c.offset == 0 ? data_at : c.offset) + le32(c.length);
  }
  std::string path = test_temp_dir() + "/load.rbin";
  ASSERT_TRUE(test_write_file(path, dir_bytes + "DATA"));
  rbin *r = rbin_new();
  ASSERT_EQ(rbin_open(r, path.c_str()), 0);
  for (const Case &c : cases) {
    rbin_item *it = load(r, c.name);
    if (std::string(c.name) == "ok") {
      ASSERT_NE(it, nullptr);
      EXPECT_EQ(str(it->data), "DATA");
    } else {
      EXPECT_EQ(it, nullptr) << c.name;
      EXPECT_EQ(rbin_find(r, c.name, static_cast<int32_t>(std::strlen(c.name)))->data, nullptr) << c.name;
    }
  }
  EXPECT_EQ(load(r, "missing"), nullptr);
  rbin_delete(r);
}

// Verifies that complementing twice restores a buffer and that a length of 0 or less does nothing.
TEST(Rbin, InvertIsItsOwnInverse) {
  std::string s = all_bytes();
  rbin_invert(&s[0], static_cast<int32_t>(s.size()));
  EXPECT_EQ(s, inv(all_bytes()));
  rbin_invert(&s[0], static_cast<int32_t>(s.size()));
  EXPECT_EQ(s, all_bytes());
  rbin_invert(&s[0], 0);
  rbin_invert(&s[0], -3);
  EXPECT_EQ(s, all_bytes());
}

// Verifies that an allocation failure at any step of creating, opening and loading gives
// null or -1 and leaks nothing (the counting allocator's live count returns to 0).
TEST(Rbin, AllocationFailureAtEveryStep) {
  std::string path = test_temp_dir() + "/alloc.rbin";
  std::vector<rbin_entry> entries;
  for (int i = 0; i < 40; ++i) entries.push_back({"./DNN_w" + std::to_string(i) + ".bin", std::string(300, 'w')});
  ASSERT_TRUE(rbin_write_file(path, entries));
  counting_alloc_install();
  bool completed = false;
  for (long fail = 1; !completed && fail < 100; ++fail) {
    counting_alloc_reset(fail);
    rbin *r = rbin_new();
    if (r != nullptr && rbin_open(r, path.c_str()) == 0) {
      bool all = true;
      for (const rbin_entry &e : entries) all = load(r, e.name) != nullptr && all;
      completed = all;
    }
    rbin_delete(r);
    EXPECT_EQ(counting_alloc_live(), 0) << "failing request " << fail;
  }
  counting_alloc_remove();
  EXPECT_TRUE(completed);
}
