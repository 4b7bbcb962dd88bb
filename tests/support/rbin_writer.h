// rbin_writer.h: test-only writer of resource archives in the layout the reader expects:
// count, directory records {name length, complemented name, offset, length}, then the data
// areas in entry order; data is complemented when the name ends in 'r'.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "test_temp_dir.h"  // test_temp_dir() for the archive's folder

struct rbin_entry {
  std::string name;
  std::string data;
};

// Writes the archive; false when the file cannot be written.
bool rbin_write_file(const std::string &path, const std::vector<rbin_entry> &entries);

// Little-endian 32-bit field as 4 bytes, for hand-made fixtures.
std::string rbin_le32(int32_t v);
