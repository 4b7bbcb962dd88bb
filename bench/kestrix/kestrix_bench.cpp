// Benchmarks of lub archives: lookup throughput (MB/s of chunk bytes handed back, open to close under
// the lookup mutex) for a large and a small module, and block encoding of a body of real Lua code
// with its compression ratio. The Lua body is every .lua file under KESTRIX_BENCH_CORPUS (environment)
// or under the folder the build names; the benchmark reports an error when it finds none.
#include <benchmark/benchmark.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "lub_archive.h"
#include "lub_block.h"
#include "lub_writer.h"

static const uint8_t kKey[16] = {'b', 'e', 'n', 'c', 'h', '-', 'k', 'e', 'y', '-', '-', '-', '-', '-', '-', '-'};

// Lua-like text of about n bytes: repeated idioms with varying names and numbers.
static std::string lua_text(size_t n) {
  std::string s;
  for (int i = 0; s.size() < n; i++) {
    s += "local function f" + std::to_string(i) + "(t, k)\n  if type(t) ~= \"table\" then return nil, \"bad t" +
         std::to_string(i % 17) + "\" end\n  return t[k] or " + std::to_string(i * 7919 % 1000) + "\nend\n";
  }
  s.resize(n);
  return s;
}

static std::string archive_path;
static void remove_archive() { remove(archive_path.c_str()); }

static std::string bench_archive() {
  std::string &path = archive_path;
  if (!path.empty()) return path;
  const char *tmp = getenv("TMPDIR");
  path = std::string(tmp != nullptr ? tmp : "/tmp") + "/kestrix_bench_" + std::to_string(getpid()) + ".lub";
  atexit(remove_archive);
  const std::string large = lua_text(256 * 1024), small = lua_text(600);
  std::vector<std::string> names;
  for (int i = 0; i < 200; i++) names.push_back("lib/mod" + std::to_string(i));
  std::vector<lub_entry> entries;
  for (const std::string &n : names)
    entries.push_back(lub_entry{n.c_str(), reinterpret_cast<const uint8_t *>(small.data()), static_cast<int32_t>(small.size())});
  entries.push_back(lub_entry{"large", reinterpret_cast<const uint8_t *>(large.data()), static_cast<int32_t>(large.size())});
  entries.push_back(lub_entry{"small", reinterpret_cast<const uint8_t *>(small.data()), static_cast<int32_t>(small.size())});
  if (lub_archive_write(path.c_str(), entries.data(), static_cast<int32_t>(entries.size()), kKey) != 0) path.clear();
  return path;
}

// Lookup of the module at the end of a 202-record directory: open, checks, directory walk, decode.
static void BM_Lookup(benchmark::State &state, const char *name) {
  const std::string path = bench_archive();
  if (path.empty()) {
    state.SkipWithError("cannot write the archive");
    return;
  }
  int64_t bytes = 0;
  for (auto _ : state) {
    uint8_t *chunk = nullptr;
    int32_t len = 0;
    if (lub_lookup(path.c_str(), name, strlen(name), kKey, &chunk, &len) != 0) {
      state.SkipWithError("lookup failed");
      return;
    }
    bytes += len;
    free(chunk);
  }
  state.SetBytesProcessed(bytes);
}
BENCHMARK_CAPTURE(BM_Lookup, large_256k, "large");
BENCHMARK_CAPTURE(BM_Lookup, small_600, "small");

static std::vector<std::string> corpus() {
  std::vector<std::string> files;
  const char *env = getenv("KESTRIX_BENCH_CORPUS");
  const std::filesystem::path root = env != nullptr ? env : KESTRIX_BENCH_CORPUS;
  std::error_code ec;
  for (std::filesystem::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->is_regular_file() || it->path().extension() != ".lua") continue;
    std::ifstream in(it->path(), std::ios::binary);
    files.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (files.back().empty()) files.pop_back();
  }
  return files;
}

// Encoding every file of the body as lubpack does (compress, packet, encipher); ratio = block bytes
// over source bytes, decode = MB/s of decoding the blocks back.
static void BM_EncodeLuaCorpus(benchmark::State &state) {
  const std::vector<std::string> files = corpus();
  if (files.empty()) {
    state.SkipWithError("no .lua files: set KESTRIX_BENCH_CORPUS");
    return;
  }
  int64_t src = 0, enc = 0;
  for (auto _ : state) {
    src = enc = 0;
    for (const std::string &f : files) {
      uint8_t *block = nullptr;
      int32_t len = 0;
      if (lub_block_encode(reinterpret_cast<const uint8_t *>(f.data()), static_cast<int32_t>(f.size()), kKey, &block, &len) != 0) {
        state.SkipWithError("encode failed");
        return;
      }
      src += static_cast<int64_t>(f.size());
      enc += len;
      free(block);
    }
  }
  state.SetBytesProcessed(src * state.iterations());
  state.counters["files"] = static_cast<double>(files.size());
  state.counters["source_bytes"] = static_cast<double>(src);
  state.counters["ratio"] = static_cast<double>(enc) / static_cast<double>(src);
}
BENCHMARK(BM_EncodeLuaCorpus)->Unit(benchmark::kMillisecond);

static void BM_DecodeLuaCorpus(benchmark::State &state) {
  const std::vector<std::string> files = corpus();
  std::vector<std::vector<uint8_t>> blocks;
  int64_t src = 0;
  for (const std::string &f : files) {
    uint8_t *block = nullptr;
    int32_t len = 0;
    if (lub_block_encode(reinterpret_cast<const uint8_t *>(f.data()), static_cast<int32_t>(f.size()), kKey, &block, &len) != 0) continue;
    blocks.emplace_back(block, block + len);
    src += static_cast<int64_t>(f.size());
    free(block);
  }
  if (blocks.empty()) {
    state.SkipWithError("no .lua files: set KESTRIX_BENCH_CORPUS");
    return;
  }
  for (auto _ : state) {
    for (const std::vector<uint8_t> &b : blocks) {
      uint8_t *chunk = nullptr;
      int32_t len = 0;
      if (lub_block_decode(b.data(), static_cast<int32_t>(b.size()), kKey, &chunk, &len) != 0) {
        state.SkipWithError("decode failed");
        return;
      }
      free(chunk);
    }
  }
  state.SetBytesProcessed(src * state.iterations());
}
BENCHMARK(BM_DecodeLuaCorpus)->Unit(benchmark::kMillisecond);
