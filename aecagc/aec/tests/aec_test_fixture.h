// aec_test_fixture.h: small fixtures shared by the echo canceller's whole-instance tests: an
// archive holding a configuration text, a callback that keeps the last frame, PCM packing and
// a seeded noise source. Header-only; test code only.
#pragma once
#include <stdint.h>

#include <cmath>
#include <string>
#include <vector>

#include "aec/aec_api.h"
#include "dsp/dsp_pcm.h"
#include "rbin_writer.h"
#include "test_temp_dir.h"

// Path of a fresh archive whose "./aec.cfg.r" entry holds text.
inline std::string aecArchive(const std::string &text) {
  static int serial = 0;
  const std::string path = test_temp_dir() + "/aec" + std::to_string(serial++) + ".rbin";
  rbin_write_file(path, {{"./aec.cfg.r", text}});
  return path;
}

// Path of an archive without the echo canceller's entry.
inline std::string aecArchiveWithoutEntry() {
  const std::string path = test_temp_dir() + "/other.rbin";
  rbin_write_file(path, {{"./agc.cfg.r", "config = { frameShift = 160; }"}});
  return path;
}

// Keeps every callback invocation's bytes and arguments.
struct CallbackLog {
  int calls = 0;
  int lastLen = -1;
  int lastBps = -1;
  std::vector<uint8_t> last;
  std::vector<uint8_t> all;
};

inline int logCallback(const void *data, int len, void *user, int bps) {
  CallbackLog *log = static_cast<CallbackLog *>(user);
  log->calls++;
  log->lastLen = len;
  log->lastBps = bps;
  const uint8_t *p = static_cast<const uint8_t *>(data);
  log->last.assign(p, p + len);
  log->all.insert(log->all.end(), p, p + len);
  return 0;
}

// Interleaves chans[c][n] (integer sample values) into little-endian PCM of b bytes per sample.
inline std::vector<uint8_t> aecInterleave(const std::vector<std::vector<int32_t>> &chans, int b) {
  const size_t C = chans.size(), S = chans.empty() ? 0 : chans[0].size();
  std::vector<uint8_t> out(C * S * b);
  for (size_t n = 0; n < S; n++)
    for (size_t c = 0; c < C; c++)
      for (int k = 0; k < b; k++)
        out[(n * C + c) * b + k] = static_cast<uint8_t>(static_cast<uint32_t>(chans[c][n]) >> (8 * k));
  return out;
}

// Sample i of little-endian PCM of b bytes, sign-extended.
inline int32_t aecSampleAt(const uint8_t *p, size_t i, int b) { return dspPcmRead(p + i * b, b); }

// Seeded uniform noise in [-1, 1) (32-bit linear congruential generator, Numerical Recipes).
struct AecNoise {
  uint32_t state;
  explicit AecNoise(uint32_t seed) : state(seed) {}
  float next() {
    state = state * 1664525u + 1013904223u;
    return static_cast<float>(static_cast<int32_t>(state)) / 2147483648.0f;
  }
};
