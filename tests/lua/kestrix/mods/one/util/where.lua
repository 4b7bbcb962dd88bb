-- Reports the chunk name it was compiled under: the module name as require gave it.
return debug.getinfo(1, "S").source
