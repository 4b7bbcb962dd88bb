#include "dsp/dsp_gain_factor.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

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

// Verifies that the block form gives the scalar factor bit for bit, in place and not, across
// the table, both branch boundaries (9.5 and 0, with their neighbouring floats), the tail and
// the arguments outside the domain, over a length that is not a multiple of its chunk.
TEST(AecGainFactor, BlockMatchesScalarBitForBit) {
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  std::vector<float> v = {0.f, -0.f, 9.5f, std::nextafter(9.5f, 0.f), std::nextafter(9.5f, 20.f),
                          std::nextafter(0.f, 1.f), std::nextafter(0.f, -1.f), 1.0e30f, inf, -inf, nan, -nan};
  for (int j = -200; j <= 2400; ++j) v.push_back(0.00731f * static_cast<float>(j));  // -1.5 .. 17.5
  std::vector<float> G(v.size()), inPlace = v;
  aecGainFactorBlock(v.data(), G.data(), static_cast<int>(v.size()));
  aecGainFactorBlock(inPlace.data(), inPlace.data(), static_cast<int>(inPlace.size()));
  for (size_t k = 0; k < v.size(); ++k) {
    const float ref = aecGainFactor(v[k]);
    EXPECT_EQ(memcmp(&G[k], &ref, sizeof ref), 0) << "v=" << v[k] << " block " << G[k] << " scalar " << ref;
    EXPECT_EQ(memcmp(&inPlace[k], &ref, sizeof ref), 0) << "in place, v=" << v[k];
  }
}

}  // namespace
