-- A plain module: util.str is stored as the record util/str.
local M = {}
function M.shout(s) return string.upper(s) .. "!" end
return M
