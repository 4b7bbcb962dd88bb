// Speed of what a processor does at sizing and creation: parse a configuration text of the
// usual shape and look its keys up, and open an archive and load one entry; plus the heap's
// pointer-bump allocation.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "rbin_writer.h"
#include "toolkit/cfg_text.h"
#include "toolkit/mem_heap.h"
#include "toolkit/rbin.h"

namespace {

// Four sections of 40 keys each, an array of 64 numbers, a few quoted values.
std::string sample_text() {
  std::string t;
  for (const char *sec : {"config", "nr_config", "input", "switch"}) {
    t += std::string(sec) + " = {\n";
    for (int i = 0; i < 40; ++i) t += "  key" + std::to_string(i) + " = " + std::to_string(i * 7) + ".5;\n";
    t += "  label = \"section " + std::string(sec) + "\";\n}\n";
  }
  t += "table = [";
  for (int i = 0; i < 64; ++i) t += std::to_string(i) + ", ";
  t += "]\n";
  return t;
}

void BM_CfgTextParse(benchmark::State &state) {
  std::string text = sample_text();
  for (auto _ : state) {
    cfg_text *p = cfg_text_new();
    cfg_text_set(p, "pwd", 3, ".", 1);
    int rc = cfg_text_parse(p, text.data(), static_cast<int32_t>(text.size()));
    benchmark::DoNotOptimize(rc);
    cfg_text_delete(p);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_CfgTextParse);

void BM_CfgFindString(benchmark::State &state) {
  std::string text = sample_text();
  cfg_text *p = cfg_text_new();
  cfg_text_parse(p, text.data(), static_cast<int32_t>(text.size()));
  cfg_block *sw = cfg_find_block(p->root, "switch", 6);
  for (auto _ : state) {
    benchmark::DoNotOptimize(cfg_find_string(sw, "key39", 5));  // last key of its section
  }
  cfg_text_delete(p);
}
BENCHMARK(BM_CfgFindString);

void BM_RbinOpenLoad(benchmark::State &state) {
  std::string path = test_temp_dir() + "/bench.rbin";
  std::vector<rbin_entry> entries;
  for (int i = 0; i < 8; ++i) entries.push_back({"./DNN_w" + std::to_string(i) + ".bin", std::string(4096, 'w')});
  entries.push_back({"./agc.cfg.r", sample_text()});
  rbin_write_file(path, entries);
  for (auto _ : state) {
    rbin *r = rbin_new();
    rbin_open(r, path.c_str());
    benchmark::DoNotOptimize(rbin_load(r, "./agc.cfg.r", 11));
    rbin_delete(r);
  }
}
BENCHMARK(BM_RbinOpenLoad);

void BM_MemHeapAlloc(benchmark::State &state) {
  for (auto _ : state) {
    mem_heap *h = mem_heap_new(4096, 4);
    for (int i = 0; i < 1000; ++i) benchmark::DoNotOptimize(mem_heap_alloc(h, 24));
    mem_heap_delete(h);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 1000);
}
BENCHMARK(BM_MemHeapAlloc);

}  // namespace
