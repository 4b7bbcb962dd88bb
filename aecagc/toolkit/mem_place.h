// toolkit/mem_place.h: placement helpers of the processors and the pipeline, which carve every
// record and array out of one block at 8-byte boundaries, and the banner that a creation step
// finding no memory prints on standard output. No state, any thread.
#pragma once
#include <stddef.h>

extern "C" {
size_t mem_align8(size_t n);                    /* n rounded up to a multiple of 8 */
char *mem_align_ptr8(char *p);                  /* p rounded up to the next 8-byte boundary */
void mem_err_banner(const char *fn, int step);  /* three lines naming the operation and its step */
}
