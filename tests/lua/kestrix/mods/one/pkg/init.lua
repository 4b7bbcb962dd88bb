-- A package: pkg is stored as the record pkg/init.
return { name = "pkg", loaded_from = ... }
