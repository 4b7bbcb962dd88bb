-- Sound in this archive; the test expects it never to run when an earlier archive's copy fails to compile.
broken_from_two_ran = true
return "two"
