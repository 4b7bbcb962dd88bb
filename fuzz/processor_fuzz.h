// processor_fuzz.h: the archive a processor target builds from its input, shared by the echo
// canceller's and the gain controller's targets. Mode 0 takes the input as a whole archive
// file; mode 1 takes it as the processor's configuration text and packs it under the entry name
// with the given other entries (the detector's weights for the gain controller), so the fuzzer
// reaches the configuration reader through a valid archive. PCM frames fed afterwards come from
// a fixed generator, so a run depends on the input alone.
#pragma once
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "rbin_writer.h"

// Writes the archive for this input; false when the target cannot write it.
inline bool processor_archive(const uint8_t *data, size_t size, const char *entry,
                              const std::vector<rbin_entry> &others, std::string *path) {
  fuzz_reader in{data, size};
  const uint8_t mode = in.u8() & 1;
  *path = fuzz_scratch() + "/processor.rbin";
  const std::string rest = in.rest();
  if (mode == 0) return fuzz_write_file(*path, rest.data(), rest.size());
  std::vector<rbin_entry> entries = {{entry, rest}};
  entries.insert(entries.end(), others.begin(), others.end());
  return rbin_write_file(*path, entries);
}

// One frame of bytes of 16-bit or 3-byte noise at a moderate level, from a fixed generator.
inline void processor_frame(std::vector<uint8_t> *frame, size_t bytes, uint32_t *seed) {
  frame->resize(bytes);
  for (uint8_t &b : *frame) {
    *seed = *seed * 1664525u + 1013904223u;
    b = static_cast<uint8_t>(*seed >> 24);
  }
}
