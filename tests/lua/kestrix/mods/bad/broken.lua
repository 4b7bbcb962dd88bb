-- Does not compile: a searcher meeting it stops at once.
return function(
