// PCM sample conversion of the processors: float to saturated PCM, reading and writing samples.
#include "dsp/dsp_pcm.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

// Verifies the float-to-PCM conversion: scaling by 2^15 or 2^21, truncation toward zero,
// saturation at the limits of the sample width (beyond full scale the sign must not flip),
// little-endian.
TEST(DspPcm, PcmFromFloatTruncatesSaturatesAndKeepsLowBytes) {
  struct Case {
    float x;
    int hdr;
    uint8_t bytes[3];
  } cases[] = {
      {0.5f, 0, {0x00, 0x40}},
      {-1.0f / 32768, 0, {0xFF, 0xFF}},
      {-0.99f / 32768, 0, {0x00, 0x00}},     // truncation toward zero
      {1.99f / 32768, 0, {0x01, 0x00}},
      {1.0f, 0, {0xFF, 0x7F}},               // 32768 saturates at 32767
      {3.0f, 0, {0xFF, 0x7F}},               // 98304 = 0x18000 would wrap to -32768
      {-1.0f, 0, {0x00, 0x80}},              // -32768 fits
      {-1.5f, 0, {0x00, 0x80}},
      {1.0e10f, 0, {0xFF, 0x7F}},
      {-1.0e10f, 0, {0x00, 0x80}},
      {NAN, 0, {0x00, 0x00}},
      {0.25f, 1, {0x00, 0x00, 0x08}},        // 2^19
      {-1.0f / 2097152, 1, {0xFF, 0xFF, 0xFF}},
      {-0.5f, 1, {0x00, 0x00, 0xF0}},        // -2^20 in two's complement
      {3.9999995f, 1, {0xFF, 0xFF, 0x7F}},   // 8388607, the largest 3-byte value
      {4.5f, 1, {0xFF, 0xFF, 0x7F}},         // 9437184 would wrap to negative
      {-4.5f, 1, {0x00, 0x00, 0x80}},        // saturates at -8388608
      {1.0e10f, 1, {0xFF, 0xFF, 0x7F}},
  };
  for (const Case &k : cases) {
    uint8_t out[4] = {0xAA, 0xAA, 0xAA, 0xAA};
    aecPcmFromFloat(out, &k.x, 1, k.hdr);
    const int b = k.hdr ? 3 : 2;
    for (int i = 0; i < b; i++) EXPECT_EQ(out[i], k.bytes[i]) << k.x << " byte " << i;
    EXPECT_EQ(out[b], 0xAA) << k.x;  // nothing past the sample
  }
  // The same cases in one block of 2 * 67 + 1 samples (the vector loop, its chunks and the tail
  // of a frame), each width on its own, must give each case's bytes at its place.
  for (int hdr = 0; hdr <= 1; hdr++) {
    const int b = hdr ? 3 : 2;
    std::vector<const Case *> pick;
    for (const Case &k : cases)
      if (k.hdr == hdr) pick.push_back(&k);
    const int n = 135;
    std::vector<float> x(n);
    for (int i = 0; i < n; i++) x[i] = pick[i % pick.size()]->x;
    std::vector<uint8_t> out(b * n + 1, 0xAA);
    aecPcmFromFloat(out.data(), x.data(), n, hdr);
    for (int i = 0; i < n; i++)
      for (int j = 0; j < b; j++) EXPECT_EQ(out[b * i + j], pick[i % pick.size()]->bytes[j]) << "sample " << i << " hdr " << hdr;
    EXPECT_EQ(out[b * n], 0xAA);
  }
}

// Verifies that reading a sample sign-extends its top byte and that writing its value gives the
// same bytes back, at the limits of both widths and around zero; nothing past the sample changes.
TEST(DspPcm, ReadWriteRoundTripsBothWidths) {
  struct Case {
    int bytes;
    uint8_t raw[3];
    int32_t v;
  } cases[] = {
      {2, {0x00, 0x00}, 0},        {2, {0xFF, 0x7F}, 32767},        {2, {0x00, 0x80}, -32768},
      {2, {0xFF, 0xFF}, -1},       {2, {0x34, 0x12}, 0x1234},       {3, {0x00, 0x00, 0x00}, 0},
      {3, {0xFF, 0xFF, 0x7F}, 8388607}, {3, {0x00, 0x00, 0x80}, -8388608}, {3, {0xFF, 0xFF, 0xFF}, -1},
      {3, {0xFF, 0xFF, 0x1F}, 2097151}, {3, {0x01, 0x00, 0xE0}, -2097151},
  };
  for (const Case &k : cases) {
    EXPECT_EQ(dspPcmRead(k.raw, k.bytes), k.v) << k.v;
    uint8_t out[4] = {0xAA, 0xAA, 0xAA, 0xAA};
    dspPcmWrite(out, k.v, k.bytes);
    for (int i = 0; i < k.bytes; i++) EXPECT_EQ(out[i], k.raw[i]) << k.v << " byte " << i;
    EXPECT_EQ(out[k.bytes], 0xAA) << k.v;
  }
}

}  // namespace
