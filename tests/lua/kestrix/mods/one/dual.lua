return "dual.lua"
