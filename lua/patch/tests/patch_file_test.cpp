// The file drivers: patch's messages for each failure, the new file left alone by bad patches,
// its permission bits; bsdiff_files' patch files, their determinism and its exits on failure.
#include <bzlib.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bsdiff.h"
#include "bsformat.h"
#include "bspatch.h"
#include "patch_mem.h"

namespace {

class PatchFile : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = ::testing::TempDir() + "patch_file_XXXXXX";
    ASSERT_NE(mkdtemp(&tmpl[0]), nullptr);
    dir_ = tmpl + "/";
    saved_mask_ = umask(022);
  }
  void TearDown() override {
    umask(saved_mask_);
    std::string cmd = "rm -rf '" + dir_ + "'";
    EXPECT_EQ(system(cmd.c_str()), 0);
  }
  std::string path(const char *name) const { return dir_ + name; }

  std::string dir_;
  mode_t saved_mask_ = 022;
};

void write_file(const std::string &p, const std::vector<uint8_t> &data) {
  FILE *f = fopen(p.c_str(), "wb");
  ASSERT_NE(f, nullptr) << p;
  if (!data.empty()) {
    ASSERT_EQ(fwrite(data.data(), data.size(), 1, f), 1u);
  }
  ASSERT_EQ(fclose(f), 0);
}

std::vector<uint8_t> read_file(const std::string &p) {
  std::vector<uint8_t> data;
  FILE *f = fopen(p.c_str(), "rb");
  if (f == nullptr) return data;
  int c;
  while ((c = fgetc(f)) != EOF) data.push_back(static_cast<uint8_t>(c));
  fclose(f);
  return data;
}

bool exists(const std::string &p) { return access(p.c_str(), F_OK) == 0; }

std::vector<uint8_t> header(int64_t newsize) {
  std::vector<uint8_t> h(kBsdiffMagic, kBsdiffMagic + 16);
  uint8_t n[8];
  bs_num_write(newsize, n);
  h.insert(h.end(), n, n + 8);
  return h;
}

// bzip2 of body at block size 9, appended to the header of a new file of newsize bytes.
std::vector<uint8_t> patch_bytes(int64_t newsize, const std::vector<uint8_t> &body) {
  std::vector<uint8_t> p = header(newsize);
  std::vector<char> z(body.size() + body.size() / 100 + 700);
  unsigned int zlen = z.size();
  std::vector<char> src(body.begin(), body.end());
  EXPECT_EQ(BZ2_bzBuffToBuffCompress(z.data(), &zlen, src.data(), src.size(), 9, 0, 0), BZ_OK);
  p.insert(p.end(), z.begin(), z.begin() + zlen);
  return p;
}

// Verifies that a valid patch rebuilds the new file and patch returns null.
TEST_F(PatchFile, AppliesPatchToNewFile) {
  write_file(path("old"), bytes_of("ABCDEF"));
  std::vector<uint8_t> body;
  body_record(&body, 3, 2, 1, {1, 2, 0xff}, {'x', 'y'});
  write_file(path("patch"), patch_bytes(5, body));
  EXPECT_EQ(patch(path("old").c_str(), path("new").c_str(), path("patch").c_str()), nullptr);
  EXPECT_EQ(read_file(path("new")), bytes_of("BDBxy"));
}

// Verifies that a header-only patch with new size 0, also written as a signed zero, makes an
// empty new file.
TEST_F(PatchFile, ZeroSizeHeaderMakesEmptyFile) {
  write_file(path("old"), bytes_of("old"));
  std::vector<uint8_t> minus_zero = header(0);
  minus_zero[23] = 0x80;
  for (const auto &p : {header(0), minus_zero}) {
    write_file(path("patch"), p);
    write_file(path("new"), bytes_of("stale"));
    EXPECT_EQ(patch(path("old").c_str(), path("new").c_str(), path("patch").c_str()), nullptr);
    EXPECT_TRUE(exists(path("new")));
    EXPECT_TRUE(read_file(path("new")).empty());
  }
}

// Verifies each failure message, and that no failure creates or changes the new file.
TEST_F(PatchFile, ReportsEachFailureAndLeavesNewFileAlone) {
  write_file(path("old"), bytes_of("ABCDEF"));
  std::vector<uint8_t> body;
  body_record(&body, 3, 2, 1, {1, 2, 3}, {'x', 'y'});
  const std::vector<uint8_t> good = patch_bytes(5, body);
  std::vector<uint8_t> bad_magic = good;
  bad_magic[15] = '0';
  std::vector<uint8_t> negative = header(-5);
  negative.insert(negative.end(), good.begin() + 24, good.end());
  std::vector<uint8_t> minus_one = header(-1);
  minus_one.insert(minus_one.end(), good.begin() + 24, good.end());
  std::vector<uint8_t> not_bzip2 = header(5);
  not_bzip2.insert(not_bzip2.end(), 40, 'z');
  const std::vector<uint8_t> cut_stream(good.begin(), good.end() - 12);
  const std::vector<uint8_t> short_body = patch_bytes(9, body);  // body ends before 9 bytes
  const std::vector<uint8_t> huge = header(INT64_MAX / 2);
  const std::vector<uint8_t> short_header = {'E', 'N', 'D'};

  struct fail_case {
    const char *name;
    const std::vector<uint8_t> *patch;  // null: no patch file
    const char *oldname;
    const char *newname;
    const char *msg;
  };
  const fail_case cases[] = {
      {"missing patch", nullptr, "old", "new", "open patchfile fail"},
      {"short header", &short_header, "old", "new", "Corrupt patch"},
      {"bad magic", &bad_magic, "old", "new", "Corrupt patch"},
      {"negative size", &negative, "old", "new", "Corrupt patch"},
      {"size -1", &minus_one, "old", "new", "Corrupt patch"},
      {"missing old", &good, "no-such-old", "new", "Close patch file and re-open fail"},
      {"old is a folder", &good, ".", "new", "Close patch file and re-open fail"},
      {"old is a FIFO", &good, "fifo", "new", "Close patch file and re-open fail"},
      {"new size too large", &huge, "old", "new", "malloc(newsize+1) fail"},
      {"not bzip2", &not_bzip2, "old", "new", "bspatch fail"},
      {"cut in bzip2 stream", &cut_stream, "old", "new", "bspatch fail"},
      {"body too short", &short_body, "old", "new", "bspatch fail"},
      {"new in missing folder", &good, "old", "no-dir/new", "write the new file fail"},
  };
  const std::vector<uint8_t> stale = bytes_of("stale new file");
  ASSERT_EQ(mkfifo(path("fifo").c_str(), 0600), 0);  // no writer: a blocking open would wait forever
  for (const fail_case &c : cases) {
    unlink(path("patch").c_str());
    if (c.patch != nullptr) write_file(path("patch"), *c.patch);
    for (bool existing : {false, true}) {
      if (existing) write_file(path("new"), stale);
      else unlink(path("new").c_str());
      const char *msg = patch(path(c.oldname).c_str(), path(c.newname).c_str(),
                              path("patch").c_str());
      ASSERT_NE(msg, nullptr) << c.name;
      EXPECT_STREQ(msg, c.msg) << c.name;
      if (existing) EXPECT_EQ(read_file(path("new")), stale) << c.name;
      else EXPECT_FALSE(exists(path("new"))) << c.name;
    }
  }
}

// Verifies that the new file takes the old file's permission bits less the creation mask
// (022 here), and that set-user-id is not passed on.
TEST_F(PatchFile, NewFileTakesOldPermissionBits) {
  write_file(path("old"), bytes_of("ABCDEF"));
  std::vector<uint8_t> body;
  body_record(&body, 6, 0, 0, std::vector<uint8_t>(6, 0));
  write_file(path("patch"), patch_bytes(6, body));
  const struct { mode_t old_mode, new_mode; } cases[] = {
      {0640, 0640}, {0754, 0754}, {0666, 0644}, {04755, 0755}};
  for (const auto &c : cases) {
    ASSERT_EQ(chmod(path("old").c_str(), c.old_mode), 0);
    unlink(path("new").c_str());
    EXPECT_EQ(patch(path("old").c_str(), path("new").c_str(), path("patch").c_str()), nullptr);
    struct stat st;
    ASSERT_EQ(stat(path("new").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.new_mode) << std::oct << c.old_mode;
  }
}

// Verifies the patch file of bsdiff_files: magic, size, a bzip2 body that rebuilds the new file,
// the same bytes on a second run, and for an empty new file the header plus an empty stream.
TEST_F(PatchFile, DiffFilesWritesDeterministicPatch) {
  std::vector<uint8_t> old, nw;
  for (int i = 0; i < 5000; i++) old.push_back(static_cast<uint8_t>(i * 7 + i / 13));
  nw = old;
  nw.insert(nw.begin() + 2500, 64, 0x42);
  nw[100] ^= 1;
  write_file(path("old"), old);
  write_file(path("new"), nw);
  EXPECT_EQ(bsdiff_files(path("old").c_str(), path("new").c_str(), path("p1").c_str()), 0);
  EXPECT_EQ(bsdiff_files(path("old").c_str(), path("new").c_str(), path("p2").c_str()), 0);
  const std::vector<uint8_t> p1 = read_file(path("p1"));
  ASSERT_GT(p1.size(), 24u);
  EXPECT_EQ(std::vector<uint8_t>(p1.begin(), p1.begin() + 24), header(nw.size()));
  EXPECT_EQ(p1, read_file(path("p2")));
  EXPECT_EQ(patch(path("old").c_str(), path("out").c_str(), path("p1").c_str()), nullptr);
  EXPECT_EQ(read_file(path("out")), nw);

  write_file(path("empty"), {});
  EXPECT_EQ(bsdiff_files(path("old").c_str(), path("empty").c_str(), path("p3").c_str()), 0);
  const std::vector<uint8_t> p3 = read_file(path("p3"));
  ASSERT_GE(p3.size(), 24u);
  EXPECT_EQ(std::vector<uint8_t>(p3.begin(), p3.begin() + 24), header(0));
  std::vector<char> z(p3.begin() + 24, p3.end()), out(16);
  unsigned int outlen = out.size();
  EXPECT_EQ(BZ2_bzBuffToBuffDecompress(out.data(), &outlen, z.data(), z.size(), 0, 0), BZ_OK);
  EXPECT_EQ(outlen, 0u);
}

// Verifies that bsdiff_files ends the process with status 1 and an err-style message naming
// the file that failed.
TEST_F(PatchFile, DiffFilesExitsOnFailure) {
  write_file(path("old"), bytes_of("old"));
  const std::string missing = path("missing");
  EXPECT_EXIT(bsdiff_files(missing.c_str(), path("old").c_str(), path("p").c_str()),
              ::testing::ExitedWithCode(1), "missing: No such file or directory");
  EXPECT_EXIT(bsdiff_files(path("old").c_str(), missing.c_str(), path("p").c_str()),
              ::testing::ExitedWithCode(1), "missing: No such file or directory");
  // a folder or a FIFO is refused as such, before it is sized or read
  EXPECT_EXIT(bsdiff_files(dir_.c_str(), path("old").c_str(), path("p").c_str()), ::testing::ExitedWithCode(1),
              ": Is a directory");
  ASSERT_EQ(mkfifo(path("fifo").c_str(), 0600), 0);
  EXPECT_EXIT(bsdiff_files(path("old").c_str(), path("fifo").c_str(), path("p").c_str()),
              ::testing::ExitedWithCode(1), "fifo: Illegal seek");
  const std::string badpatch = path("no-dir/p");
  EXPECT_EXIT(bsdiff_files(path("old").c_str(), path("old").c_str(), badpatch.c_str()),
              ::testing::ExitedWithCode(1), "no-dir/p: No such file or directory");
}

}  // namespace
