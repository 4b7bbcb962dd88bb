return "read with the script's key"
