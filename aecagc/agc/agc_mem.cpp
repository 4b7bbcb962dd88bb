// agc/agc_mem.cpp: 8-byte placement and the error banner of a failed creation step.
#include "agc/agc_mem.h"

#include <cstdio>

size_t agcAlign8(size_t n) { return (n + 7) & ~static_cast<size_t>(7); }

char *agcAlignPtr8(char *p) {
  const uintptr_t a = reinterpret_cast<uintptr_t>(p);
  return p + ((8 - (a & 7u)) & 7u);
}

void agcErrBanner(const char *fn, int line) {
  printf("\n****************** QRVN_TSL Error in %s() %d *********************\n", fn, line);
  printf("%s(): %d point is NULL.\n", fn, line);
  printf("******************    QRVN_TSL Error End     *********************\n");
}
