-- The module "diff" ends the process on failure: each case runs a child interpreter and checks
-- its exit status 1 and the err/errx-style message on standard error.
-- usage: lua5.1 diff_errors.lua LUA_INTERPRETER WORKDIR
local lua, work = assert(arg[1], "interpreter"), assert(arg[2], "work folder")

local failures = 0
local function check(ok, what)
  if not ok then
    failures = failures + 1
    io.stderr:write("FAIL: ", what, "\n")
  end
end
local function path(name) return work .. "/" .. name end
local function write(name, data)
  local f = assert(io.open(name, "wb"))
  f:write(data)
  f:close()
end
local function read(name)
  local f = io.open(name, "rb")
  if not f then return "" end
  local data = f:read("*a")
  f:close()
  return data
end

write(path("old"), ("old contents\n"):rep(20))
write(path("new"), ("new contents\n"):rep(20))
write(path("child.lua"),
      "io.write('returned ', tostring(require('diff').apply(arg[1], arg[2], arg[3])))\n")

-- Runs diff.apply(old, new, patch) in a child; returns its exit status, stdout and stderr.
local function run(old, new, patchfile)
  local cmd = string.format("'%s' '%s' '%s' '%s' '%s' >'%s' 2>'%s'", lua, path("child.lua"),
                            old, new, patchfile, path("stdout"), path("stderr"))
  local status = os.execute(cmd)
  if status > 255 then status = math.floor(status / 256) end  -- wait status from system()
  return status, read(path("stdout")), read(path("stderr"))
end

local status, out, err = run(path("old"), path("new"), path("p"))
check(status == 0 and out == "returned 0" and err == "", "success returns 0: " .. out .. err)

local cases = {
  {"missing old", path("missing"), path("new"), path("p"), path("missing") .. ": No such file"},
  {"missing new", path("old"), path("missing"), path("p"), path("missing") .. ": No such file"},
  {"old is a folder", work, path("new"), path("p"), work .. ": Is a directory"},
  {"new is a device", path("old"), "/dev/zero", path("p"), "/dev/zero: Illegal seek"},
  {"patch not creatable", path("old"), path("new"), path("no-dir/p"),
   path("no-dir/p") .. ": No such file"},
}
if io.open("/dev/full", "wb") then
  -- Buffered writes fail only when the bzip2 writer flushes at its close.
  cases[#cases + 1] = {"full device", path("old"), path("new"), "/dev/full",
                       "BZ2_bzWriteClose, bz2err=-6: No space left on device"}
  -- A body longer than one 900 k bzip2 block is compressed and written while bsdiff runs, so
  -- there the full device fails a write of bsdiff itself.
  local t, x = {}, 1
  for i = 1, 1000000 do
    x = (x * 1103515245 + 12345) % 2147483648
    t[i] = string.char(math.floor(x / 65536) % 256)
  end
  write(path("big"), table.concat(t))
  write(path("empty"), "")
  cases[#cases + 1] = {"full device during bsdiff", path("empty"), path("big"), "/dev/full",
                       "bsdiff: No space left on device"}
end
for _, c in ipairs(cases) do
  status, out, err = run(c[2], c[3], c[4])
  check(status == 1, c[1] .. ": exit status " .. status)
  check(out == "", c[1] .. ": apply must not return")
  check(err:find(": " .. c[5], 1, true) ~= nil, c[1] .. ": message " .. err)
end

if failures > 0 then
  io.stderr:write(failures, " checks failed\n")
  os.exit(1)
end
print("diff errors: all checks passed")
