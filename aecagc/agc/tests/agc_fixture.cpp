#include "agc_fixture.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "test_temp_dir.h"

std::string agc_float_bytes(const std::vector<float> &v) {
  std::string s(v.size() * 4, '\0');
  for (size_t i = 0; i < v.size(); i++) {
    uint32_t u;
    std::memcpy(&u, &v[i], 4);
    for (int b = 0; b < 4; b++) s[4 * i + b] = static_cast<char>((u >> (8 * b)) & 0xffu);
  }
  return s;
}

std::vector<rbin_entry> agc_weight_entries(int D, float ob0, float ob1) {
  return {{"./DNN_w0.bin", agc_float_bytes(std::vector<float>(32 * D, 0.0f))},
          {"./DNN_w1.bin", agc_float_bytes(std::vector<float>(32 * 32, 0.0f))},
          {"./DNN_w2.bin", agc_float_bytes(std::vector<float>(2 * 32, 0.0f))},
          {"./DNN_b0.bin", agc_float_bytes(std::vector<float>(32, 0.0f))},
          {"./DNN_b1.bin", agc_float_bytes(std::vector<float>(32, 0.0f))},
          {"./DNN_b2.bin", agc_float_bytes({ob0, ob1})},
          {"./Bias.bin", agc_float_bytes(std::vector<float>(D, 0.0f))},
          {"./Vars.bin", agc_float_bytes(std::vector<float>(D, 1.0f))}};
}

std::string agc_archive(const std::string &cfg, const std::vector<rbin_entry> &entries) {
  static int serial = 0;
  const std::string path = test_temp_dir() + "/agc" + std::to_string(serial++) + ".bin";
  std::vector<rbin_entry> all = {{"./agc.cfg.r", cfg}};
  all.insert(all.end(), entries.begin(), entries.end());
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
