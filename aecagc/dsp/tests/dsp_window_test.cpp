// The echo canceller's stored windows against their generator.
#include "dsp/dsp_window.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// The generator of dsp_window.cpp: sqrt of a Hann window of N + 2 points without its zero ends,
// in float for 256 and 512 points (printed to six decimals), the sine to four decimals for 1024.
// Set to true and run this test to write dsp_window.cpp into the working directory.
constexpr bool kWriteWindowTables = false;

std::string windowValueText(int i, int N) {
  char buf[32];
  if (N == 1024) {
    snprintf(buf, sizeof buf, "%.4ff", std::sin(M_PI * (i + 1) / (N + 1)));
  } else {
    const float w = sqrtf(0.5f * (1.0f - cosf(2.0f * static_cast<float>(M_PI) * static_cast<float>(i + 1) /
                                              static_cast<float>(N + 1))));
    snprintf(buf, sizeof buf, "%.6ff", static_cast<double>(w));
  }
  return buf;
}

void writeWindowSource(FILE *f) {
  fprintf(f,
          "// Analysis/synthesis windows of the echo canceller, w[i] = sin(pi*(i+1)/(N+1)), the square root\n"
          "// of a Hann window of N + 2 points without its zero ends. The 256- and 512-point tables hold that\n"
          "// root evaluated in float, sqrtf(0.5f*(1 - cosf(2*pi*(i+1)/(N+1)))), to six decimals (within 1e-6 of\n"
          "// the sine); the 1024-point table holds the sine to four decimals. Written by the generator in\n"
          "// tests/dsp_window_test.cpp (switch kWriteWindowTables), which also checks these values.\n"
          "#include \"dsp/dsp_window.h\"\n\n");
  for (int N : {256, 512, 1024}) {
    fprintf(f, "static const float kWindow%d[%d] = {\n", N, N);
    for (int i = 0; i < N; i++) {
      if (i % 8 == 0) fprintf(f, "   ");
      fprintf(f, " %s,", windowValueText(i, N).c_str());
      if (i % 8 == 7) fprintf(f, "\n");
    }
    fprintf(f, "};\n\n");
  }
  fprintf(f,
          "const float *aecWindowGet(int N) {\n  if (N == 512) return kWindow512;\n"
          "  if (N == 1024) return kWindow1024;\n  return kWindow256;\n}\n");
}

// Verifies the stored windows: their first values, their agreement with the sine (1e-6 for six
// stored decimals, 5e-5 for four), that they are their generator's output (to one stored unit),
// and that any other size gets the 256-point table.
TEST(DspWindow, WindowTablesMatchTheirGenerator) {
  if (kWriteWindowTables) {
    FILE *f = fopen("dsp_window.cpp", "w");
    ASSERT_NE(f, nullptr);
    writeWindowSource(f);
    fclose(f);
  }
  EXPECT_EQ(aecWindowGet(256)[0], 0.012224f);
  EXPECT_EQ(aecWindowGet(512)[0], 0.006123f);
  EXPECT_EQ(aecWindowGet(1024)[0], 0.0031f);
  EXPECT_EQ(aecWindowGet(640), aecWindowGet(256));
  EXPECT_EQ(aecWindowGet(0), aecWindowGet(256));
  for (int N : {256, 512, 1024}) {
    const float *w = aecWindowGet(N);
    const double tol = N == 1024 ? 5e-5 : 1e-6;
    for (int i = 0; i < N; i++) {
      EXPECT_NEAR(w[i], std::sin(M_PI * (i + 1) / (N + 1)), tol) << N << " " << i;
      // a libm whose cosf differs in the last bit may round a boundary value the other way
      EXPECT_NEAR(w[i], strtof(windowValueText(i, N).c_str(), nullptr), N == 1024 ? 1.01e-4 : 1.01e-6) << N << " " << i;
    }
  }
}

}  // namespace
