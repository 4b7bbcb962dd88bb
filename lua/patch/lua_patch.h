// patch/lua_patch.h: the Lua 5.1 modules of the patch library. require "patch" gives a table
// with apply(old, new, patch) -> nil or the failure message; require "diff" gives a table with
// apply(old, new, patch) -> 0, ending the process on failure. Both raise Lua's argument error for
// a missing or non-string argument. patch.apply shares one message buffer: one thread at a time.
#pragma once
#include "sdk_export.h"

extern "C" {
struct lua_State;
SDK_EXPORT int luaopen_patch(struct lua_State *L);  // pushes the table "patch"; returns 1
SDK_EXPORT int luaopen_diff(struct lua_State *L);   // pushes the table "diff"; returns 1
}
