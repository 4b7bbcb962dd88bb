/*
 * Builds detector weights as byte strings, writes them with a configuration text to an archive,
 * and makes records that point at such a file. Weight entries are made first, then passed to
 * agc_archive, whose path goes to agc_cfg_make. Entry names and order come from agcVadWeights.
 */
#include "agc_fixture.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "agc/agc_vad.h"
#include "test_temp_dir.h"

std::string agc_float_bytes(const std::vector<float> &v) {
  std::string s(v.size() * 4, '\0');
  for (size_t i = 0; i < v.size(); i++) {
    uint32_t u;
    std::memcpy(&u, &v[i], 4);
    // Shifts fix the byte order whatever the host's: 1.0f (0x3f800000) becomes 00 00 80 3f.
    for (int b = 0; b < 4; b++) s[4 * i + b] = static_cast<char>((u >> (8 * b)) & 0xffu);
  }
  return s;
}

std::vector<rbin_entry> agc_weight_entries(int D, float ob0, float ob1) {
  std::vector<rbin_entry> e;
  for (const AgcVadWeight &w : agcVadWeights)
    e.push_back({w.entry, agc_float_bytes(std::vector<float>(agcVadWeightLen(&w, static_cast<uint32_t>(D)), 0.0f))});
  e[5].data = agc_float_bytes({ob0, ob1});                                         // "./DNN_b2.bin"
  e[7].data = agc_float_bytes(std::vector<float>(static_cast<size_t>(D), 1.0f));  // "./Vars.bin"
  return e;
}

std::vector<rbin_entry> agc_weight_entries_of(const std::vector<std::vector<float>> &values) {
  std::vector<rbin_entry> e;
  // A shorter list leaves out the trailing entries, so a test can omit the scale vector.
  for (size_t i = 0; i < values.size() && i < AGC_VAD_WEIGHTS; i++)
    e.push_back({agcVadWeights[i].entry, agc_float_bytes(values[i])});
  return e;
}

std::string agc_archive(const std::string &cfg, const std::vector<rbin_entry> &entries) {
  // The counter keeps paths distinct within one process.
  static int serial = 0;
  const std::string path = test_temp_dir() + "/agc" + std::to_string(serial++) + ".bin";
  std::vector<rbin_entry> all = {{"./agc.cfg.r", cfg}};
  all.insert(all.end(), entries.begin(), entries.end());
  // A failed write gives an empty path.
  return rbin_write_file(path, all) ? path : std::string();
}

std::string agc_archive_prob(const std::string &cfg, float prob) {
  // prob = e^b1 / (e^b0 + e^b1) with b0 = 0: b1 = ln(prob / (1 - prob)).
  const float b1 = prob <= 0.0f ? -30.0f : prob >= 1.0f ? 30.0f : std::log(prob / (1.0f - prob));
  return agc_archive(cfg, agc_weight_entries(112, 0.0f, b1));
}

AgcCfg *agc_cfg_make(const std::string &path) {
  AgcCfg *cfg = nullptr;
  agc_defaultCfg_init(&cfg, 1);
  std::strncpy(cfg->binPath, path.c_str(), sizeof cfg->binPath - 1);
  return cfg;
}

void agc_cfg_free(AgcCfg *cfg) {
  agcCfgRelease(cfg);
  std::free(cfg);
}
