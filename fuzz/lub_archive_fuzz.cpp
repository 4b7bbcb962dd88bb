// Lub archives: lookup and the Lua searcher. Mode 0 writes the input as an archive file, looks a
// few module names up and runs the searcher on them: a lookup gives a chunk of at least one byte
// or nothing, and the searcher returns a function or the "open lub error" text. Mode 1 reads
// records (name, chunk) from the input and writes a valid archive of them with the archive
// writer; then every name must give the chunk of the first record named a/b or a/b/init, and the
// searcher must compile exactly what the lookup gives.
#include <string>
#include <vector>

extern "C" {
#include <lauxlib.h>
#include <lua.h>
#include <lualib.h>
}

#include "fuzz_support.h"
#include "kestrix.h"
#include "kestrix_key.h"
#include "lub_archive.h"
#include "lub_writer.h"

namespace {

lua_State *g_L = nullptr;
int g_searcher = LUA_NOREF;  // registry reference of kestrix's searcher

void lua_setup(const std::string &path) {
  if (g_L == nullptr) {
    g_L = luaL_newstate();
    luaL_openlibs(g_L);
    lua_pushcfunction(g_L, luaopen_kestrix);
    lua_call(g_L, 0, 0);
    lua_getglobal(g_L, "package");
    lua_getfield(g_L, -1, "loaders");
    lua_rawgeti(g_L, -1, static_cast<int>(lua_objlen(g_L, -1)));  // the searcher it appended
    g_searcher = luaL_ref(g_L, LUA_REGISTRYINDEX);
    lua_pop(g_L, 2);
  }
  lua_getglobal(g_L, "kestrix");
  lua_pushstring(g_L, path.c_str());
  lua_setfield(g_L, -2, "path");
  lua_pop(g_L, 1);
}

// The searcher's result for a name: 1 function, 0 "open lub error".
int search(const std::string &name) {
  lua_settop(g_L, 0);
  lua_rawgeti(g_L, LUA_REGISTRYINDEX, g_searcher);
  lua_pushlstring(g_L, name.data(), name.size());
  FUZZ_CHECK(lua_pcall(g_L, 1, 1, 0) == 0);
  const int type = lua_type(g_L, -1);
  if (type == LUA_TFUNCTION) return 1;
  FUZZ_CHECK(type == LUA_TSTRING && strcmp(lua_tostring(g_L, -1), "open lub error") == 0);
  return 0;
}

bool lookup(const std::string &path, const std::string &name, std::string *chunk) {
  uint8_t *c = nullptr;
  int32_t len = -1;
  const int rc = lub_lookup(path.c_str(), name.data(), name.size(), kestrix_default_key, &c, &len);
  return fuzz_take_chunk(rc, c, len, chunk);
}

// Whether Lua compiles the chunk, as the searcher does.
bool compiles(const std::string &chunk, const std::string &name) {
  lua_settop(g_L, 0);
  const bool ok = luaL_loadbuffer(g_L, chunk.data(), chunk.size(), name.c_str()) == 0;
  lua_settop(g_L, 0);
  return ok;
}

struct rec {
  std::string name, chunk;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz_reader in{data, size};
  const uint8_t mode = in.u8() & 1;
  const std::string path = fuzz_scratch() + "/archive.lub";
  std::vector<std::string> names = {"a", "a.b", "init", "pkg", "m"};
  std::vector<rec> recs;
  if (mode == 0) {
    const std::string file = in.rest();
    if (!fuzz_write_file(path, file.data(), file.size())) abort();
  } else {
    // records: name length (1 byte), name, chunk length (2 bytes), chunk
    while (in.n > 0 && recs.size() < 16) {
      rec r;
      r.name = in.bytes(in.u8() % 24 + 1);
      r.chunk = in.bytes(in.u16());
      if (r.name.empty()) break;  // the input ended inside the record
      for (char &ch : r.name)
        if (ch == '=' || ch == 0) ch = '/';
      if (r.chunk.empty()) r.chunk = "\n";
      recs.push_back(r);
    }
    if (recs.empty()) return 0;
    std::vector<lub_entry> entries;
    for (const rec &r : recs)
      entries.push_back({r.name.c_str(), reinterpret_cast<const uint8_t *>(r.chunk.data()), static_cast<int32_t>(r.chunk.size())});
    FUZZ_CHECK(lub_archive_write(path.c_str(), entries.data(), static_cast<int32_t>(entries.size()), kestrix_default_key) == 0);
    for (const rec &r : recs) names.push_back(r.name);
  }
  lua_setup(path);
  for (const std::string &name : names) {
    std::string chunk;
    const bool found = lookup(path, name, &chunk);
    if (mode == 1) {
      std::string a = name;
      for (char &ch : a)
        if (ch == '.') ch = '/';
      const rec *want = nullptr;
      for (const rec &r : recs)
        if (r.name == a || r.name == a + "/init") {
          want = &r;
          break;
        }
      FUZZ_CHECK(found == (want != nullptr));
      if (found) FUZZ_CHECK(chunk == want->chunk);
    }
    if (name.find('\0') == std::string::npos)  // Lua's chunk name is a C string
      FUZZ_CHECK(search(name) == (found && compiles(chunk, name) ? 1 : 0));
  }
  lua_settop(g_L, 0);
  lua_gc(g_L, LUA_GCCOLLECT, 0);
  return 0;
}
