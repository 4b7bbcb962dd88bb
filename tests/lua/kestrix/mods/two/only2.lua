return "only in two"
