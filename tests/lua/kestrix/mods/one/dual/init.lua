return "dual/init.lua"
