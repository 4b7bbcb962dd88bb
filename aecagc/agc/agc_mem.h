// agc/agc_mem.h: placement helpers of the gain controller. Every record and array of a gain
// controller lives in one block and starts at an 8-byte boundary; a creation step that finds no
// memory reports it with the three-line error banner on standard output. No state, any thread.
#pragma once
#include <stddef.h>
#include <stdint.h>

extern "C" {
size_t agcAlign8(size_t n);                       /* n rounded up to a multiple of 8 */
char *agcAlignPtr8(char *p);                      /* p rounded up to the next 8-byte boundary */
void agcErrBanner(const char *fn, int line);      /* banner naming the function and its step */
}
