#include "dsp/dsp_gain_factor.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace {

struct GainCase {
  const char *name;
  float v;
  double expected;  // evaluated in double from the table values and the closed form
};

// Verifies the reference values: table start, a half-step interpolation, the 1/v tail and the
// value 1 for arguments outside the table's domain.
TEST(AecGainFactor, MatchesReferenceValues) {
  const double inf = std::numeric_limits<float>::infinity();
  const GainCase cases[] = {
      {"zero", 0.f, 0.82157 / std::sqrt(0.0001)},
      {"quarter", 0.25f, (0.5 * 0.82157 + 0.5 * 1.02017) / std::sqrt(0.25 + 0.0001)},
      {"one", 1.f, 1.20461 / std::sqrt(1.0001)},
      {"last entry pair", 9.25f, (0.5 * 3.04333 + 0.5 * 3.12431) / std::sqrt(9.2501)},
      {"tail start", 9.5f, 1.0 + 0.1296 / 9.5},
      {"ten", 10.f, 1.0 + 0.1296 / 10.0},
      {"large", 1.0e30f, 1.0},
      {"infinite", static_cast<float>(inf), 1.0},
      {"negative", -0.5f, 1.0},
      {"negative tiny", -1.0e-30f, 1.0},
      {"not a number", std::numeric_limits<float>::quiet_NaN(), 1.0},
  };
  for (const GainCase &c : cases) {
    // float evaluation of a few products and one sqrtf: a few ulps, 2e-6 relative
    EXPECT_NEAR(aecGainFactor(c.v), c.expected, 2e-6 * c.expected) << c.name;
  }
}

// Verifies that the table branch and the tail agree at v = 9.5 to four decimals and that the
// factor falls monotonically from about 82 at 0 towards 1.
TEST(AecGainFactor, ContinuousAndFallingAcrossBranches) {
  EXPECT_NEAR(aecGainFactor(std::nextafter(9.5f, 0.f)), aecGainFactor(9.5f), 1e-4);
  float prev = aecGainFactor(0.f);
  EXPECT_NEAR(prev, 82.157f, 1e-3f);
  for (int j = 1; j <= 400; ++j) {
    const float g = aecGainFactor(0.05f * static_cast<float>(j));
    EXPECT_LE(g, prev) << "v=" << 0.05f * j;
    prev = g;
  }
  EXPECT_GT(prev, 1.f);
}

}  // namespace
