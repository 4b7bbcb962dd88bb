// toolkit/reg_file.h: opening a named file for reading that never blocks and accepts only a
// regular file. fopen on a FIFO waits for a writer and a device or /proc file reads as some
// other text, so a configuration include, a resource archive or a tool's input is refused as
// such instead. Any thread.
#pragma once
#include <stdio.h>

extern "C" {
/* open for reading ("rb"); null with errno set on failure: EISDIR for a folder, EINVAL for any
   other file that is not regular (FIFO, device, socket), or the error of open or fstat */
FILE *reg_file_open(const char *path);
}
