-- The modules "patch" and "diff" as the Lua runtime loads them: round trips through require,
-- the returned values, every message of patch.apply, the new file left alone by a bad patch,
-- its permission bits, and argument errors.
-- usage: lua5.1 patch_modules.lua WORKDIR   (run with umask 022)
local work = assert(arg[1], "work folder")
local patch = require "patch"
local diff = require "diff"

local failures = 0
local function check(ok, what)
  if not ok then
    failures = failures + 1
    io.stderr:write("FAIL: ", what, "\n")
  end
end

local function path(name) return work .. "/" .. name end
local function write(name, data)
  local f = assert(io.open(path(name), "wb"))
  f:write(data)
  f:close()
end
local function read(name)
  local f = io.open(path(name), "rb")
  if not f then return nil end
  local data = f:read("*a")
  f:close()
  return data
end

-- Both modules are tables of one function, registered under their names.
check(type(patch) == "table" and type(patch.apply) == "function", "patch table")
check(type(diff) == "table" and type(diff.apply) == "function", "diff table")
check(package.loaded.patch == patch and package.loaded.diff == diff, "package.loaded")

-- Round trips: diff.apply returns 0, patch.apply returns nil and rebuilds the new file.
local function bytes(n, seed)
  local t, x = {}, seed
  for i = 1, n do
    x = (x * 1103515245 + 12345) % 2147483648
    t[i] = string.char(math.floor(x / 65536) % 256)
  end
  return table.concat(t)
end
local base = bytes(6000, 7)
local pairs_ = {
  {"empty to empty", "", ""},
  {"empty old", "", "fresh contents\n"},
  {"empty new", base, ""},
  {"identical", base, base},
  {"edited", base, base:sub(1, 2000) .. "INSERTED" .. base:sub(2001, 4000) .. base:sub(4200)},
  {"shifted", base, base:sub(3001) .. base:sub(1, 3000)},
  {"text", ("the cat sat on the mat\n"):rep(40), ("the cat sat on a hat\n"):rep(45)},
}
for _, c in ipairs(pairs_) do
  write("old", c[2])
  write("new", c[3])
  check(diff.apply(path("old"), path("new"), path("p")) == 0, c[1] .. ": diff returns 0")
  os.remove(path("out"))
  check(patch.apply(path("old"), path("out"), path("p")) == nil, c[1] .. ": patch returns nil")
  check(read("out") == c[3], c[1] .. ": round trip")
end

-- The patch format: magic and size in the header, the same bytes for the same pair.
write("old", base)
write("new", pairs_[5][3])
diff.apply(path("old"), path("new"), path("p1"))
diff.apply(path("old"), path("new"), path("p2"))
local p1 = read("p1")
check(p1:sub(1, 16) == "ENDSLEY/BSDIFF43", "magic")
local n = #pairs_[5][3]
check(p1:sub(17, 24) == string.char(n % 256, math.floor(n / 256), 0, 0, 0, 0, 0, 0), "size")
check(p1:sub(25, 28) == "BZh9", "one bzip2 stream of block size 9")
check(p1 == read("p2"), "same patch bytes on every run")

-- Messages, each with the new file absent and with a stale new file that must stay as it is.
local good = p1
write("bad_magic", "ENDSLEY/BSDIFF42" .. good:sub(17))
write("short", "ENDSLEY/BSDIFF43")
write("negative", good:sub(1, 23) .. string.char(0x80 + good:byte(24)) .. good:sub(25))
write("truncated", good:sub(1, #good - 20))
write("not_bzip2", good:sub(1, 24) .. ("z"):rep(64))
write("good", good)
local cases = {
  {"missing patch", "old", "missing", "open patchfile fail"},
  {"bad magic", "old", "bad_magic", "Corrupt patch"},
  {"short header", "old", "short", "Corrupt patch"},
  {"negative size", "old", "negative", "Corrupt patch"},
  {"missing old", "missing", "good", "Close patch file and re-open fail"},
  {"truncated stream", "old", "truncated", "bspatch fail"},
  {"not bzip2", "old", "not_bzip2", "bspatch fail"},
}
for _, c in ipairs(cases) do
  for _, stale in ipairs({false, true}) do
    os.remove(path("out"))
    if stale then write("out", "stale") end
    local msg = patch.apply(path(c[2]), path("out"), path(c[3]))
    check(msg == c[4], c[1] .. ": message " .. tostring(msg))
    check(read("out") == (stale and "stale" or nil), c[1] .. ": new file untouched")
  end
end
check(patch.apply(path("old"), path("no-dir/out"), path("good")) == "write the new file fail",
      "unwritable new file")

-- The new file takes the old file's permission bits, less the creation mask (022).
for _, m in ipairs({{"640", "rw-r-----"}, {"755", "rwxr-xr-x"}, {"666", "rw-r--r--"}}) do
  assert(os.execute("chmod " .. m[1] .. " '" .. path("old") .. "'") == 0)
  os.remove(path("out"))
  check(patch.apply(path("old"), path("out"), path("good")) == nil, "apply for mode " .. m[1])
  local ls = io.popen("ls -l '" .. path("out") .. "'")
  local mode = ls:read("*l"):sub(2, 10)
  ls:close()
  check(mode == m[2], "mode from " .. m[1] .. ": " .. mode)
end

-- Missing or non-string arguments raise Lua's argument error (numbers convert, as in Lua).
for name, mod in pairs({patch = patch, diff = diff}) do
  local ok, err = pcall(mod.apply, path("old"), path("new"))
  check(not ok and err:find("bad argument #3 to", 1, true), name .. ": missing argument")
  ok, err = pcall(mod.apply, {}, path("new"), path("p"))
  check(not ok and err:find("bad argument #1 to", 1, true), name .. ": table argument")
  ok, err = pcall(mod.apply, path("old"), nil, path("p"))
  check(not ok and err:find("bad argument #2 to", 1, true), name .. ": nil argument")
end

if failures > 0 then
  io.stderr:write(failures, " checks failed\n")
  os.exit(1)
end
print("patch modules: all checks passed")
