// patch/bsfile.h: whole-file reads for the patch and diff drivers. The buffer comes from malloc
// (size + 1 bytes, so an empty file still has one) and belongs to the caller, who frees it.
// Any thread. On failure returns -1 with errno telling why, and nothing is left open or allocated.
#pragma once
#include <stdint.h>
#include <sys/types.h>

extern "C" {
// Opens a regular file read-only without blocking (a FIFO without a writer fails at once); the
// descriptor, or -1 with errno: EISDIR for a folder, ESPIPE for any other file that is not regular.
int bs_file_open(const char *path);
// Reads path in full into *buf and *size; when mode is not null also stores its st_mode.
int bs_file_load(const char *path, uint8_t **buf, int64_t *size, mode_t *mode);
// Writes len bytes, retrying short writes; 0, or -1 with errno.
int bs_fd_write_all(int fd, const uint8_t *data, int64_t len);
}
