// bsdiff43 OLD NEW PATCH: writes the BSDIFF43 patch that turns OLD into NEW. Failures are
// reported on standard error with the program name, and the exit status is 1.
#include <stdio.h>

#include "bsdiff.h"

int main(int argc, char **argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: %s OLD NEW PATCH\n", argv[0]);
    return 2;
  }
  return bsdiff_files(argv[1], argv[2], argv[3]);
}
