// toolkit/byte_ref.h: a counted byte string (data pointer, signed 32-bit length). The bytes
// belong to whoever made the record (a parser's or an archive reader's mem_heap); a byte_ref
// never owns or frees them. Texts made by the toolkit carry a zero byte after their len bytes.
#pragma once
#include <stdint.h>

extern "C" {
typedef struct byte_ref {
  char *data;
  int32_t len;
} byte_ref;
}
