// patch/lua_patch.cpp: Lua bindings of the patch library. Lua 5.1 raises by longjmp, so the
// functions hold nothing that needs cleaning up across luaL_checklstring.
#include "lua_patch.h"

extern "C" {
#include <lauxlib.h>
#include <lua.h>
}

#include "bsdiff.h"
#include "bspatch.h"

static int patch_apply(lua_State *L) {
  const char *oldpath = luaL_checklstring(L, 1, nullptr);
  const char *newpath = luaL_checklstring(L, 2, nullptr);
  const char *patchpath = luaL_checklstring(L, 3, nullptr);
  const char *msg = patch(oldpath, newpath, patchpath);
  if (msg == nullptr) lua_pushnil(L);
  else lua_pushstring(L, msg);
  return 1;
}

static int diff_apply(lua_State *L) {
  const char *oldpath = luaL_checklstring(L, 1, nullptr);
  const char *newpath = luaL_checklstring(L, 2, nullptr);
  const char *patchpath = luaL_checklstring(L, 3, nullptr);
  lua_pushnumber(L, bsdiff_files(oldpath, newpath, patchpath));
  return 1;
}

static const luaL_Reg patch_funcs[] = {
    {"apply", patch_apply},
    {nullptr, nullptr},
};

static const luaL_Reg diff_funcs[] = {
    {"apply", diff_apply},
    {nullptr, nullptr},
};

int luaopen_patch(lua_State *L) {
  luaL_register(L, "patch", patch_funcs);  /* _G.patch = package.loaded.patch = table */
  return 1;
}

int luaopen_diff(lua_State *L) {
  luaL_register(L, "diff", diff_funcs);  /* _G.diff = package.loaded.diff = table */
  return 1;
}
