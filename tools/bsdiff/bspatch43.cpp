// bspatch43 OLD NEW PATCH: writes NEW from OLD and the BSDIFF43 PATCH. A failure prints the
// program name and the message on standard error, leaves NEW alone, and exits with status 1.
#include <stdio.h>

#include "bspatch.h"

int main(int argc, char **argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: %s OLD NEW PATCH\n", argv[0]);
    return 2;
  }
  const char *msg = patch(argv[1], argv[2], argv[3]);
  if (msg != nullptr) {
    fprintf(stderr, "%s: %s\n", argv[0], msg);
    return 1;
  }
  return 0;
}
