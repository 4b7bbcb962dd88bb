-- The kestrix module under the stock interpreter: require finds modules in lub archives built by
-- lubpack. Usage: lua5.1 kestrix_require_test.lua ARCHIVE_DIR
local dir = assert(arg[1], "usage: kestrix_require_test.lua ARCHIVE_DIR") .. "/"
local CUSTOM_KEY = "a key set by the script"  -- lubpack -k builds keyed.lub with it

local k = require "kestrix"
assert(k == kestrix, "require returns the global table")

local function fresh(...)
  for _, name in ipairs({...}) do package.loaded[name] = nil end
end

local function path(...)
  local t = {}
  for i, a in ipairs({...}) do t[i] = a == "" and "" or dir .. a end
  return table.concat(t, ";")
end

local function fails(name)
  fresh(name)
  local ok, msg = pcall(require, name)
  assert(not ok, name .. " should not load")
  return msg
end

local cases = {}

cases["path unset: the searcher adds nothing"] = function()
  kestrix.path = nil
  local msg = fails("util.str")
  assert(msg:find("no field package.preload", 1, true), msg)
  assert(not msg:find("open lub error", 1, true), msg)
end

cases["modules and init packages are found"] = function()
  kestrix.path = path("one.lub")
  fresh("util.str", "pkg", "big")
  assert(require("util.str").shout("hi") == "HI!")
  local pkg = require "pkg"
  assert(pkg.name == "pkg" and pkg.loaded_from == "pkg", "init chunk gets the module name")
  assert(require("big").sum(64) == 89504)
end

cases["a chunk is compiled under the module name"] = function()
  kestrix.path = path("one.lub")
  fresh("util.where")
  assert(require "util.where" == "util.where", "chunk name")
end

cases["a/b comes before a/b/init in the directory and wins"] = function()
  kestrix.path = path("one.lub")
  fresh("dual")
  assert(require "dual" == "dual.lua")
end

cases["the first archive holding a module wins"] = function()
  kestrix.path = path("one.lub", "two.lub")
  fresh("shared", "only2")
  assert(require "shared" == "one")
  assert(require "only2" == "only in two")
  kestrix.path = path("two.lub", "one.lub")
  fresh("shared")
  assert(require "shared" == "two")
end

cases["empty, doubled and trailing separators are skipped"] = function()
  kestrix.path = ";;" .. path("one.lub", "", "", "two.lub") .. ";"
  fresh("only2", "util.str")
  assert(require "only2" == "only in two")
  assert(require "util.str")
end

cases["a missing archive is skipped"] = function()
  kestrix.path = path("no-such.lub", "two.lub")
  fresh("only2")
  assert(require "only2" == "only in two")
end

cases["a module in no archive reports open lub error"] = function()
  kestrix.path = path("one.lub", "two.lub")
  local msg = fails("nowhere.at.all")
  assert(msg:find("open lub error", 1, true), msg)
end

cases["a chunk that fails to compile ends the search"] = function()
  kestrix.path = path("bad.lub", "two.lub")
  broken_from_two_ran = nil
  local msg = fails("broken")
  assert(msg:find("open lub error", 1, true), msg)
  assert(broken_from_two_ran == nil, "the later archive was tried")
  kestrix.path = path("two.lub", "bad.lub")
  fresh("broken")
  assert(require "broken" == "two")
end

cases["kestrix.key of 16 bytes or more replaces the built-in key"] = function()
  kestrix.path = path("keyed.lub")
  kestrix.key = nil
  assert(fails("secret"):find("open lub error", 1, true))
  kestrix.key = "too short"
  fails("secret")
  kestrix.key = CUSTOM_KEY
  fresh("secret")
  assert(require "secret" == "read with the script's key")
  kestrix.path = path("one.lub")
  fails("shared")  -- archives of the built-in key no longer open
  kestrix.key = nil
  fresh("shared")
  assert(require "shared" == "one")
end

local names = {}
for name in pairs(cases) do names[#names + 1] = name end
table.sort(names)
local failed = 0
for _, name in ipairs(names) do
  kestrix.path, kestrix.key = nil, nil
  local ok, err = pcall(cases[name])
  io.write(ok and "ok   " or "FAIL ", name, ok and "" or ("\n     " .. tostring(err)), "\n")
  if not ok then failed = failed + 1 end
end
io.write(failed == 0 and "all passed\n" or (failed .. " failed\n"))
os.exit(failed == 0 and 0 or 1)
