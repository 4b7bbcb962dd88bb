// patch/qsufsort.h: suffix sorting of the old bytes for patch creation. Caller-owned arrays
// I and V of size + 1 entries each; any thread; cannot fail.
#pragma once
#include <stdint.h>

extern "C" {
// On return I lists the start of every suffix of buf in ascending order, the empty suffix
// (position size) first; V is scratch (it ends up as the inverse of I).
void qsufsort(int64_t *I, int64_t *V, const uint8_t *buf, int64_t size);
}
