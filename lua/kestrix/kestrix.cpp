// Lua binding of the lub archive lookup. Lua raises errors by longjmp, so no local here has a
// destructor, and the chunk is freed before the next call that may raise.
#include "kestrix.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

extern "C" {
#include <lauxlib.h>
#include <lua.h>
}

#include "kestrix_key.h"
#include "lub_archive.h"
#include "toolkit/reg_file.h"

static const size_t kKeyLen = 16;

static int kestrix_tolua(lua_State *) { return 0; }

// key[] <- kestrix.key when a script set it to a string of >= 16 bytes, else the built-in key;
// the kestrix table is at index t.
static void kestrix_key(lua_State *L, int t, uint8_t key[16]) {
  memcpy(key, kestrix_default_key, kKeyLen);
  lua_getfield(L, t, "key");
  size_t len = 0;
  const char *s = lua_type(L, -1) == LUA_TSTRING ? lua_tolstring(L, -1, &len) : nullptr;
  if (s != nullptr && len >= kKeyLen) memcpy(key, s, kKeyLen);
  lua_pop(L, 1);
}

static int kestrix_searcher(lua_State *L) {
  size_t name_len = 0;
  const char *name = luaL_checklstring(L, 1, &name_len);
  lua_getglobal(L, "kestrix");
  if (!lua_istable(L, -1)) return 0;
  const int t = lua_gettop(L);
  lua_getfield(L, t, "path");
  const char *path = lua_tostring(L, -1);  /* stays valid: kestrix.path is on the stack */
  if (path == nullptr) return 0;
  uint8_t key[16];
  kestrix_key(L, t, key);
  for (const char *p = path;;) {
    while (*p == ';') p++;
    if (*p == '\0') break;
    const char *end = strchr(p, ';');
    if (end == nullptr) end = p + strlen(p);
    lua_pushlstring(L, p, static_cast<size_t>(end - p));
    p = end;
    const char *file = lua_tostring(L, -1);
    /* a FIFO, device or folder on the path is passed over like a missing file: opening a FIFO
       with fopen would wait for a writer and hang require */
    FILE *f = reg_file_open(file);
    if (f == nullptr) {
      lua_pop(L, 1);
      continue;
    }
    fclose(f);
    uint8_t *chunk = nullptr;
    int32_t len = 0;
    if (lub_lookup(file, name, name_len, key, &chunk, &len) == 0 && len > 0) {
      const int rc = luaL_loadbuffer(L, reinterpret_cast<const char *>(chunk), static_cast<size_t>(len), name);
      free(chunk);
      if (rc == 0) return 1;  /* the compiled chunk */
      lua_pushstring(L, "open lub error");  /* above the compiler's message: later archives are not tried */
      return 1;
    }
    lua_pop(L, 1);
  }
  lua_pushstring(L, "open lub error");
  return 1;
}

static const luaL_Reg kestrix_funcs[] = {
    {"tolua", kestrix_tolua},
    {NULL, NULL},
};

int luaopen_kestrix(lua_State *L) {
  lua_getglobal(L, "package");
  if (lua_istable(L, -1)) {
    lua_getfield(L, -1, "loaders");
    if (lua_istable(L, -1)) {
      int n = 0;
      lua_pushnil(L);
      while (lua_next(L, -2) != 0) {
        n++;
        lua_pop(L, 1);
      }
      lua_pushinteger(L, n + 1);
      lua_pushcfunction(L, kestrix_searcher);
      lua_rawset(L, -3);  /* package.loaders[n + 1] = searcher: after every searcher already there */
    }
    lua_pop(L, 1);
  }
  lua_pop(L, 1);
  lua_createtable(L, 0, 2);
  lua_pushnil(L);
  lua_setfield(L, -2, "path");
  luaL_register(L, NULL, kestrix_funcs);
  lua_setglobal(L, "kestrix");
  if (luaL_loadstring(L, "package.loaded['kestrix'] = kestrix") != 0 || lua_pcall(L, 0, 0, 0) != 0)
    lua_pop(L, 1);  /* the error message; require then returns true instead of the table */
  return 0;
}
