// bench/aec/noise_frames.h: the echo-canceller benchmarks' input, `frames` capture frames of
// `bytes` bytes each of seeded 16-bit noise on every channel (about -24 dBFS peaks), so that the
// references stay active and every frame filters and adapts: the costly path.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

inline std::vector<uint8_t> noiseFrames(int frames, int bytes) {
  std::vector<uint8_t> pcm(static_cast<size_t>(frames) * bytes);
  uint32_t seed = 1;
  for (size_t i = 0; i + 1 < pcm.size(); i += 2) {
    seed = seed * 1664525u + 1013904223u;
    const int16_t v = static_cast<int16_t>(static_cast<int32_t>(seed) >> 19);
    pcm[i] = static_cast<uint8_t>(v);
    pcm[i + 1] = static_cast<uint8_t>(static_cast<uint16_t>(v) >> 8);
  }
  return pcm;
}
