-- A module long enough to be stored compressed: a table of generated functions.
local M = {}
for i = 1, 64 do
  M["f" .. i] = function(x) return x * i + 1 end
end
function M.sum(n)
  local s = 0
  for i = 1, n do s = s + M["f" .. i](i) end
  return s
end
-- The same lines again and again, as real code repeats its idioms.
function M.check1(t) if type(t) ~= "table" then error("expected a table, got " .. type(t)) end return t end
function M.check2(t) if type(t) ~= "table" then error("expected a table, got " .. type(t)) end return t end
function M.check3(t) if type(t) ~= "table" then error("expected a table, got " .. type(t)) end return t end
function M.check4(t) if type(t) ~= "table" then error("expected a table, got " .. type(t)) end return t end
function M.check5(t) if type(t) ~= "table" then error("expected a table, got " .. type(t)) end return t end
function M.check6(t) if type(t) ~= "table" then error("expected a table, got " .. type(t)) end return t end
function M.check7(t) if type(t) ~= "table" then error("expected a table, got " .. type(t)) end return t end
function M.check8(t) if type(t) ~= "table" then error("expected a table, got " .. type(t)) end return t end
return M
