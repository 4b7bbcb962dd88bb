// Test archives of the two processors.
#include "test_archives.h"

#include <string.h>

#include <vector>

#include "agc/agc_vad.h"
#include "rbin_writer.h"

namespace {

// n little-endian floats; xorshift32 values in [-0.5, 0.5) for a non-zero seed
std::string floats(size_t n, uint32_t &state) {
  std::string bytes(4 * n, '\0');
  // Xorshift maps zero to zero, so seed 0 skips the loop and leaves every float 0.0.
  for (size_t i = 0; i < n && state != 0; i++) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    // The top 24 bits fit a float exactly: 0 gives -0.5 and 0x800000 gives 0.
    float v = static_cast<float>(state >> 8) / 16777216.0f - 0.5f;
    memcpy(&bytes[4 * i], &v, 4);  // the host and the targets are little-endian
  }
  return bytes;
}

}  // namespace

std::string write_aec_archive(const std::string &dir, const std::string &name, const std::string &cfg) {
  std::string path = dir + "/" + name;
  // An empty string reports a failed write, which callers can test with empty().
  return rbin_write_file(path, {{"./aec.cfg.r", cfg}}) ? path : std::string();
}

std::string write_agc_archive(const std::string &dir, const std::string &name, const std::string &cfg,
                              int featureWidth, uint32_t seed) {
  const size_t D = static_cast<size_t>(featureWidth);
  // floats advances s by reference, so each weight entry continues the sequence where the previous
  // one stopped, and the same seed reproduces the same weights.
  uint32_t s = seed;
  std::vector<rbin_entry> entries = {{"./agc.cfg.r", cfg}};
  for (const AgcVadWeight &w : agcVadWeights)
    entries.push_back({w.entry, floats(agcVadWeightLen(&w, static_cast<uint32_t>(D)), s)});
  std::string path = dir + "/" + name;
  return rbin_write_file(path, entries) ? path : std::string();
}
