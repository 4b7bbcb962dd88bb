/*
 * Builds the whole archive in memory, directory and data side by side, then writes it in one call.
 */
#include "rbin_writer.h"

#include <cstdint>
#include <cstdio>

std::string rbin_le32(int32_t v) {
  uint32_t u = static_cast<uint32_t>(v);
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>((u >> (8 * i)) & 0xffu);
  return s;
}

static std::string complemented(std::string s) {
  for (char &c : s) c = static_cast<char>(~static_cast<unsigned char>(c));
  return s;
}

bool rbin_write_file(const std::string &path, const std::vector<rbin_entry> &entries) {
  // Offsets count from the start of the file, so the directory size is needed first: with one
  // entry named ./aec.cfg.r it is 4 + (4 + 11 + 8) = 27, where that entry's data starts.
  size_t dir = 4;
  for (const rbin_entry &e : entries) dir += 4 + e.name.size() + 8;
  std::string out = rbin_le32(static_cast<int32_t>(entries.size()));
  std::string data;
  for (const rbin_entry &e : entries) {
    out += rbin_le32(static_cast<int32_t>(e.name.size()));
    out += complemented(e.name);
    out += rbin_le32(static_cast<int32_t>(dir + data.size()));
    out += rbin_le32(static_cast<int32_t>(e.data.size()));
    bool inverted = !e.name.empty() && e.name.back() == 'r';
    data += inverted ? complemented(e.data) : e.data;
  }
  out += data;
  FILE *f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  bool ok = std::fwrite(out.data(), 1, out.size(), f) == out.size();
  // fclose runs first so the file is closed even after a short write.
  return std::fclose(f) == 0 && ok;
}
