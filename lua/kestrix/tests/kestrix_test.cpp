// Tests of the kestrix module as the Lua runtime loads it: kestrix.so from the build output, required
// by Lua states on several threads at once from one archive.
#include <gtest/gtest.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <lauxlib.h>
#include <lua.h>
#include <lualib.h>
}

#include "kestrix_key.h"
#include "lub_writer.h"

// A state that finds kestrix.so where the build put it, and the archive at `archive`.
static lua_State *new_state(const std::string &archive) {
  lua_State *L = luaL_newstate();
  luaL_openlibs(L);
  lua_getglobal(L, "package");
  lua_pushstring(L, KESTRIX_MODULE_DIR "/?.so");
  lua_setfield(L, -2, "cpath");
  lua_pop(L, 1);
  lua_pushstring(L, archive.c_str());
  lua_setglobal(L, "ARCHIVE");
  return L;
}

static std::string run(lua_State *L, const char *script) {
  if (luaL_dostring(L, script) == 0) return "";
  std::string err = lua_tostring(L, -1);
  lua_pop(L, 1);
  return err;
}

// Verifies that loading the module puts its searcher after the ones present, makes the table with
// path unset and tolua returning nothing, and that require hands back that table.
TEST(KestrixModule, LoadsAsLastSearcher) {
  lua_State *L = new_state("");
  EXPECT_EQ(run(L, R"(
    local n = #package.loaders
    local k = require "kestrix"
    assert(k == kestrix and type(k) == "table", "require returns the table")
    assert(#package.loaders == n + 1, "one searcher appended")
    assert(k.path == nil, "path unset")
    assert(select("#", k.tolua(1, 2)) == 0, "tolua returns nothing")
    assert(package.loaders[n + 1]("anything") == nil, "no path: no results")
  )"), "");
  lua_close(L);
}

// Verifies that Lua states on four threads, started together, all load every module of one archive
// with the right contents, many times over; a lookup that shared unguarded state would crash here.
TEST(KestrixModule, StatesOnThreadsShareOneArchive) {
  std::vector<std::string> names, texts;
  for (int i = 0; i < 24; i++) {
    names.push_back("mod/m" + std::to_string(i));
    std::string pad(static_cast<size_t>(i % 3 == 0 ? 20000 : 10), '-');
    texts.push_back("-- " + pad + "\nreturn " + std::to_string(i) + "\n");
  }
  std::vector<lub_entry> entries;
  for (size_t i = 0; i < names.size(); i++)
    entries.push_back(lub_entry{names[i].c_str(), reinterpret_cast<const uint8_t *>(texts[i].data()),
                                static_cast<int32_t>(texts[i].size())});
  const std::string archive = testing::TempDir() + "kestrix_threads_" + std::to_string(getpid()) + ".lub";
  ASSERT_EQ(lub_archive_write(archive.c_str(), entries.data(), static_cast<int32_t>(entries.size()),
                              kestrix_default_key), 0);

  const int kThreads = 4;
  std::atomic<int> ready(0);
  std::vector<std::string> errors(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      lua_State *L = new_state(archive);
      ready++;
      while (ready.load() < kThreads) std::this_thread::yield();
      errors[t] = run(L, R"(
        require "kestrix"
        kestrix.path = ";missing.lub;;" .. ARCHIVE .. ";"
        for round = 1, 3 do
          for i = 0, 23 do
            local name = "mod.m" .. i
            package.loaded[name] = nil
            assert(require(name) == i, name)
          end
        end
      )");
      lua_close(L);
    });
  }
  for (std::thread &th : threads) th.join();
  for (int t = 0; t < kThreads; t++) EXPECT_EQ(errors[t], "") << "thread " << t;
  remove(archive.c_str());
}

// Verifies that a FIFO, a folder and a device on kestrix.path are passed over like missing files
// and the archive after them still loads: opening the FIFO as a file would wait for a writer, so a
// wrong searcher hangs here.
TEST(KestrixModule, PathEntriesThatAreNotFilesArePassedOver) {
  const std::string text = "return 'found'\n";
  const lub_entry entry{"mod/found", reinterpret_cast<const uint8_t *>(text.data()),
                        static_cast<int32_t>(text.size())};
  const std::string base = testing::TempDir() + "kestrix_path_" + std::to_string(getpid());
  const std::string archive = base + ".lub", fifo = base + ".fifo";
  ASSERT_EQ(lub_archive_write(archive.c_str(), &entry, 1, kestrix_default_key), 0);
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  lua_State *L = new_state(archive);
  lua_pushstring(L, fifo.c_str());
  lua_setglobal(L, "FIFO");
  EXPECT_EQ(run(L, R"(
    require "kestrix"
    kestrix.path = FIFO .. ";/tmp;/dev/zero;" .. ARCHIVE
    assert(require("mod.found") == "found", "the archive after them")
  )"), "");
  lua_close(L);
  remove(fifo.c_str());
  remove(archive.c_str());
}
