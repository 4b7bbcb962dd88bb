/*
 * Bit masking rounds sizes and addresses up to multiples of 8; a printf banner reports a failed
 * step.
 */
#include "toolkit/mem_place.h"

#include <stdint.h>
#include <stdio.h>

// 13 becomes 20, masked to 16; 16 stays 16.
size_t mem_align8(size_t n) { return (n + 7) & ~static_cast<size_t>(7); }

char *mem_align_ptr8(char *p) {
  const uintptr_t a = reinterpret_cast<uintptr_t>(p);
  // The outer mask turns the 8 of an already aligned address into 0; remainder 3 advances p by 5.
  return p + ((8 - (a & 7u)) & 7u);
}

void mem_err_banner(const char *fn, int step) {
  printf("\n****************** QRVN_TSL Error in %s() %d *********************\n", fn, step);
  printf("%s(): %d point is NULL.\n", fn, step);
  printf("******************    QRVN_TSL Error End     *********************\n");
}
