// kestrix.h: the Lua 5.1 module "kestrix". Loading it appends a searcher to package.loaders and makes
// the global table kestrix: "path" (archive files separated by ';', set by scripts), "key" (optional,
// a string of at least 16 bytes whose first 16 replace the built-in key) and "tolua" (does nothing).
// The searcher finds module a.b as a/b or a/b/init in the archives, in path order, and compiles it;
// otherwise it returns "open lub error". Any Lua state on any thread: lookups share one mutex.
#pragma once
#include "sdk_export.h"
extern "C" {
struct lua_State;
SDK_EXPORT int luaopen_kestrix(struct lua_State *L);  /* 0 results; require returns package.loaded.kestrix */
}
