// Patch application, two ways in: (mode 0) the input is a whole patch file applied to a fixed
// old file; (mode 1) the input is an old file and a patch body, the target writes a valid
// header and compresses the body, so the fuzzer steers the records themselves. The file driver
// patch() and the in-memory bspatch() over the same stream must agree: a failure leaves no new
// file, a success writes exactly the header's new size, and those bytes are bspatch's. Headers
// asking for more than kFuzzMemoryMax are skipped.
#include <sys/stat.h>

#include "bsformat.h"
#include "patch_fuzz.h"

namespace {

std::string g_fixed_old;

std::string header(int64_t newsize) {
  uint8_t n[8];
  bs_num_write(newsize, n);
  return std::string(kBsdiffMagic, sizeof kBsdiffMagic) + std::string(reinterpret_cast<char *>(n), 8);
}

// bspatch over the patch in memory: true and the new bytes, or false where patch() must fail.
bool apply_in_memory(const std::string &old, const std::string &patchfile, std::string *out) {
  if (patchfile.size() < kBsdiffHeaderSize || memcmp(patchfile.data(), kBsdiffMagic, sizeof kBsdiffMagic) != 0)
    return false;
  const int64_t newsize = bs_num_read(reinterpret_cast<const uint8_t *>(patchfile.data()) + 16);
  if (newsize < 0) return false;
  bz_body body;
  const std::string stream = patchfile.substr(kBsdiffHeaderSize);
  if (!bz_body_open(&body, stream)) abort();
  out->assign(static_cast<size_t>(newsize), '\0');
  const int rc = bspatch(reinterpret_cast<const uint8_t *>(old.data()), static_cast<int64_t>(old.size()),
                         reinterpret_cast<uint8_t *>(&(*out)[0]), newsize, &body.in);
  bz_body_close(&body);
  return rc == 0;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  // The fixed old file of mode 0: every byte value once, then 90 lines of text. seeds.sh writes
  // the same file to make patches against it.
  for (int i = 0; i < 256; i++) g_fixed_old.push_back(static_cast<char>(i));
  for (int i = 0; i < 90; i++) g_fixed_old += "The quick brown fox jumps over the lazy dog.\n";
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz_reader in{data, size};
  const uint8_t mode = in.u8() & 1;
  std::string old, patchfile;
  if (mode == 0) {
    old = g_fixed_old;
    patchfile = in.rest();
  } else {
    const int64_t newsize = in.u16();
    old = in.bytes(in.u16());
    std::string body = in.rest();
    char z[65536];
    unsigned zlen = sizeof z;
    if (body.size() > 30000) return 0;
    if (BZ2_bzBuffToBuffCompress(z, &zlen, &body[0], static_cast<unsigned>(body.size()), 1, 0, 0) != BZ_OK) abort();
    patchfile = header(newsize) + std::string(z, zlen);
  }
  if (patchfile.size() >= kBsdiffHeaderSize &&
      bs_num_read(reinterpret_cast<const uint8_t *>(patchfile.data()) + 16) > kFuzzMemoryMax)
    return 0;

  const std::string dir = fuzz_scratch();
  const std::string oldpath = dir + "/old", newpath = dir + "/new", patchpath = dir + "/patch";
  if (!fuzz_write_file(oldpath, old.data(), old.size()) || !fuzz_write_file(patchpath, patchfile.data(), patchfile.size()))
    abort();
  unlink(newpath.c_str());
  std::string want;
  const bool ok = apply_in_memory(old, patchfile, &want);
  const char *msg = patch(oldpath.c_str(), newpath.c_str(), patchpath.c_str());
  FUZZ_CHECK((msg == nullptr) == ok);
  struct stat st;
  if (!ok) {
    FUZZ_CHECK(stat(newpath.c_str(), &st) != 0);
    return 0;
  }
  std::string got;
  FUZZ_CHECK(fuzz_read_file(newpath, &got));
  FUZZ_CHECK(got.size() == static_cast<size_t>(bs_num_read(reinterpret_cast<const uint8_t *>(patchfile.data()) + 16)));
  FUZZ_CHECK(got == want);
  unlink(newpath.c_str());
  return 0;
}
