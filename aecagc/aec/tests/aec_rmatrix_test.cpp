#include "aec/aec_rmatrix.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "aec_unit_rig.h"

namespace {

using cpx = std::complex<double>;

// The shared rig with one correlation matrix placed in regions of exactly the sizes it declares
// (plus any slack).
struct MatrixRig : AecUnitRig {
  aec_rmatrix *m = nullptr;

  MatrixRig(int S, int R, int T, int refVad = 0, int preemph = 1) {
    cfg.frameShift = static_cast<uint16_t>(S);
    cfg.refChan = static_cast<uint16_t>(R);
    cfg.taps = static_cast<uint16_t>(T);
    cfg.refVadFlag = static_cast<uint8_t>(refVad);
    cfg.preemphFlag = static_cast<uint8_t>(preemph);
    derive();
  }
  void place(int32_t localSlack = 0, int32_t shareSlack = 0) {
    AecUnitRig::place(AEC_RMATRIX_LocMemSizeGet(&cfg) + localSlack, AEC_RMATRIX_ShareMemSizeGet(&cfg) + shareSlack);
  }
  aec_rmatrix *make() {
    place();
    m = AEC_RMATRIX_New(&cfg, &loc);
    return m;
  }
};

// Entry q (packed position) of bin k in one of the matrix object's planes.
kiss_fft_cpx &entry(kiss_fft_cpx *planes, const aec_rmatrix *m, int k, int q) { return planes[q * m->cfg->bins + k]; }

// Packed upper triangle of a full R x R complex matrix.
std::vector<kiss_fft_cpx> pack(const std::vector<cpx> &M, int R) {
  std::vector<kiss_fft_cpx> p;
  for (int i = 0; i < R; i++)
    for (int j = i; j < R; j++) {
      const cpx v = M[i * R + j];
      p.push_back({static_cast<float>(v.real()), static_cast<float>(v.imag())});
    }
  return p;
}

// Full matrix from the packed form: (i, j) for i > j is the conjugate of the stored (j, i).
std::vector<cpx> unpack(const std::vector<kiss_fft_cpx> &p, int R) {
  std::vector<cpx> M(static_cast<size_t>(R) * R);
  int pos = 0;
  for (int i = 0; i < R; i++)
    for (int j = i; j < R; j++, pos++) {
      M[i * R + j] = cpx(p[pos].r, p[pos].i);
      M[j * R + i] = std::conj(M[i * R + j]);
    }
  return M;
}

// Runs aecRMatrixInvProc through a descriptor over its own working set.
int invert(const std::vector<kiss_fft_cpx> &H, std::vector<kiss_fft_cpx> &out, int R) {
  std::vector<uint16_t> pair(static_cast<size_t>(R) * R);
  aecPairIndexInit(pair.data(), R);
  std::vector<double> work(aecRMatrixWorkBytes(R) / sizeof(double), 0.0);
  aec_rmatrix_inv d{};
  d.R = static_cast<uint16_t>(R);
  d.matBytes = static_cast<uint16_t>(R * R * 8);
  d.RR = static_cast<uint16_t>(R * R);
  d.pairIndex = pair.data();
  for (int i = 0; i < AEC_RMATRIX_INV_MATS; i++) d.mat[i] = work.data() + i * R * R;
  out.assign(H.size(), kiss_fft_cpx{0.f, 0.f});
  return aecRMatrixInvProc(H.data(), out.data(), &d);
}

// Verifies the inversion reference values: the identity is its own inverse, and
// [[2, j], [-j, 2]] inverts to (1/3)[[2, -j], [j, 2]].
TEST(AecRMatrix, InvProcReferenceValues) {
  for (int R : {2, 3}) {
    std::vector<cpx> I(static_cast<size_t>(R) * R);
    for (int i = 0; i < R; i++) I[i * R + i] = 1.0;
    std::vector<kiss_fft_cpx> out;
    ASSERT_EQ(invert(pack(I, R), out, R), 0) << "R=" << R;
    const std::vector<kiss_fft_cpx> want = pack(I, R);
    for (size_t p = 0; p < out.size(); p++) {
      EXPECT_EQ(out[p].r, want[p].r) << "R=" << R << " pos " << p;
      EXPECT_EQ(out[p].i, want[p].i) << "R=" << R << " pos " << p;
    }
  }
  std::vector<kiss_fft_cpx> out;
  ASSERT_EQ(invert({{2.f, 0.f}, {0.f, 1.f}, {2.f, 0.f}}, out, 2), 0);
  // The result is computed in double and rounded once, so it is the float nearest to 2/3, 1/3.
  EXPECT_FLOAT_EQ(out[0].r, 2.0f / 3.0f);
  EXPECT_FLOAT_EQ(out[0].i, 0.0f);
  EXPECT_FLOAT_EQ(out[1].r, 0.0f);
  EXPECT_FLOAT_EQ(out[1].i, -1.0f / 3.0f);
  EXPECT_FLOAT_EQ(out[2].r, 2.0f / 3.0f);
  EXPECT_FLOAT_EQ(out[2].i, 0.0f);
}

// Verifies that the inverse of random Hermitian positive-definite matrices of order 2 to 5
// satisfies H * Hinv = I, checked with a plain complex product in double.
TEST(AecRMatrix, InvProcInvertsRandomHermitianMatrices) {
  const unsigned seed = 20261220u;
  std::mt19937 rng(seed);
  std::normal_distribution<double> g(0.0, 1.0);
  for (int R = 2; R <= 5; R++) {
    // H = Z * Z^H + R * I is Hermitian and well conditioned.
    std::vector<cpx> Z(static_cast<size_t>(R) * R), H(static_cast<size_t>(R) * R);
    for (auto &z : Z) z = cpx(g(rng), g(rng));
    for (int i = 0; i < R; i++)
      for (int j = 0; j < R; j++) {
        cpx s = i == j ? cpx(R, 0) : cpx(0, 0);
        for (int m = 0; m < R; m++) s += Z[i * R + m] * std::conj(Z[j * R + m]);
        H[i * R + j] = s;
      }
    const std::vector<kiss_fft_cpx> Hp = pack(H, R);
    std::vector<kiss_fft_cpx> out;
    ASSERT_EQ(invert(Hp, out, R), 0) << "seed " << seed << " R=" << R;
    const std::vector<cpx> Hf = unpack(Hp, R), Hi = unpack(out, R);
    for (int i = 0; i < R; i++)
      for (int j = 0; j < R; j++) {
        cpx s = 0;
        for (int m = 0; m < R; m++) s += Hf[i * R + m] * Hi[m * R + j];
        // The inverse is rounded to float once: errors of a few float ulps times the condition.
        EXPECT_NEAR(s.real(), i == j ? 1.0 : 0.0, 1e-5) << "seed " << seed << " R=" << R;
        EXPECT_NEAR(s.imag(), 0.0, 1e-5) << "seed " << seed << " R=" << R;
      }
  }
}

// Verifies that a vanishing pivot, in the real part or in F = A + B*A^-1*B, is refused with the
// message and -1.
TEST(AecRMatrix, InvProcRefusesSingularMatrices) {
  struct Case {
    const char *name;
    std::vector<kiss_fft_cpx> H;
  } cases[] = {
      {"zero (0,0) entry", {{0.f, 0.f}, {1.f, 0.f}, {2.f, 0.f}}},
      {"rank-one real part", {{1.f, 0.f}, {1.f, 0.f}, {1.f, 0.f}}},
      {"singular complex matrix", {{1.f, 0.f}, {0.f, 1.f}, {1.f, 0.f}}},
  };
  for (const Case &c : cases) {
    std::vector<kiss_fft_cpx> out;
    testing::internal::CaptureStdout();
    const int rc = invert(c.H, out, 2);
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_EQ(rc, -1) << c.name;
    EXPECT_NE(log.find("Matrix inverse ++++\r\n"), std::string::npos) << c.name << ": " << log;
  }
}

// Verifies the frame inversion of several references against aecRMatrixInvProc bin by bin: bins
// whose smallest eigenvalue is certified above 1e-6 (well conditioned, and nearly collinear
// references loaded by 1 % as the regularisation does) agree to one float ulp, since both round
// a double result once; a bin below that bound, and one with an imaginary part on its diagonal,
// take aecRMatrixInvProc itself and agree bit for bit.
TEST(AecRMatrix, InverseAgreesWithInvProcToFloatRounding) {
  const int S = 32, K = S + 1;
  const unsigned seed = 515u;
  for (int R : {2, 3, 4, 5}) {
    MatrixRig rig(S, R, 1);
    aec_rmatrix *m = rig.make();
    ASSERT_NE(m, nullptr);
    std::mt19937 rng(seed + R);
    std::normal_distribution<double> g(0.0, 1.0);
    const int Q = R * (R + 1) / 2;
    std::vector<bool> exact(K);
    for (int k = 0; k < K; k++) {
      // H = Z Z^H + load I with Z's columns (the references) independent or nearly collinear
      const int kind = k % 4;  // 0 independent, 1 collinear, 2 small (below the bound), 3 not Hermitian
      std::vector<cpx> Z(static_cast<size_t>(R) * R), H(static_cast<size_t>(R) * R);
      for (int i = 0; i < R; i++)
        for (int c = 0; c < R; c++) Z[i * R + c] = cpx(g(rng), g(rng));
      if (kind == 1)
        for (int i = 1; i < R; i++)
          for (int c = 0; c < R; c++) Z[i * R + c] = Z[c] + 0.05 * Z[i * R + c];
      double mx = 0.0;
      for (int i = 0; i < R; i++)
        for (int j = 0; j < R; j++) {
          cpx v = 0;
          for (int c = 0; c < R; c++) v += Z[i * R + c] * std::conj(Z[j * R + c]);
          H[i * R + j] = v;
          if (i == j) mx = std::max(mx, v.real());
        }
      for (int i = 0; i < R; i++) H[i * R + i] += 0.01 * mx;
      if (kind == 2)  // eigenvalues near 5e-7: above the pivot limit, below the bound
        for (int i = 0; i < R; i++)
          for (int j = i; j < R; j++) {
            H[i * R + j] = i == j ? cpx(5e-7, 0) : cpx(1e-8 * g(rng), 1e-8 * g(rng));
            H[j * R + i] = std::conj(H[i * R + j]);
          }
      std::vector<kiss_fft_cpx> p = pack(H, R);
      if (kind == 3) p[0].i = 1e-3f;
      for (int q = 0; q < Q; q++) entry(m->Rreg, m, k, q) = p[q];
      exact[k] = kind >= 2;
    }
    testing::internal::CaptureStdout();
    AEC_RMATRIX_Inverse(m);
    std::string log = testing::internal::GetCapturedStdout();
    for (int k = 0; k < K; k++) {
      std::vector<kiss_fft_cpx> Hk(Q), want;
      for (int q = 0; q < Q; q++) Hk[q] = entry(m->Rreg, m, k, q);
      testing::internal::CaptureStdout();
      const int rc = invert(Hk, want, R);
      log += testing::internal::GetCapturedStdout();
      if (rc < 0) break;  // a bin the reference refuses: checked below through invValid
      for (int q = 0; q < Q; q++) {
        const kiss_fft_cpx got = entry(m->Rinv, m, k, q);
        if (exact[k]) {
          EXPECT_EQ(std::memcmp(&got, &want[q], sizeof got), 0) << "seed " << seed << " R " << R << " bin " << k;
          continue;
        }
        // One ulp of the larger of the two values; the imaginary part of a diagonal entry is 0
        // in one and a rounding residue of the double products in the other.
        bool diag = false;
        for (int i = 0; i < R; i++) diag = diag || rig.pair[i * R + i] == q;
        for (int part = 0; part < 2; part++) {
          const float a = part ? got.i : got.r, b = part ? want[q].i : want[q].r;
          const float big = std::max(std::fabs(a), std::fabs(b));
          const float tol = part == 1 && diag ? 1e-6f * std::fabs(want[q].r) : std::nextafter(big, INFINITY) - big;
          EXPECT_LE(std::fabs(a - b), tol) << "seed " << seed << " R " << R << " bin " << k << " q " << q << " part " << part;
        }
      }
    }
    EXPECT_EQ(m->invValid, 1) << "R " << R << ": " << log;
  }
}

// Verifies the single-precision inverse of four references (RinvSingle) against the double one
// bin by bin on matrices built as the regularisation builds them, H = Z Z^H + 0.01 max(diag) I,
// with the references independent or collinear (each the first plus 0.5, 0.05, 0.005 or 0 times
// its own part), each bin's power drawn over +-4 decades: the relative error in the Frobenius
// norm stays below 2e-3 (measured over these 3 x 259 bins: 2.4e-6 independent, 5.0e-5 at spread
// 0.5, 7.1e-4 at 0.05 and 0.005, 4.9e-4 collinear, where the condition number nears its 401);
// bins outside its margin (loading 1e-5 instead of 0.01, an eigenvalue below the bound, an
// imaginary part on the diagonal) take the double path and agree bit for bit, and so does the
// last bin, K not being a multiple of four.
TEST(AecRMatrix, SingleInverseWithinMeasuredBound) {
  const int S = 258, K = S + 1, R = 4, Q = 10;
  double worst[5] = {0.0, 0.0, 0.0, 0.0, 0.0};
  for (unsigned seed : {901u, 902u, 903u}) {
    MatrixRig one(S, R, 1), two(S, R, 1);
    one.cfg.RinvSingle = 1;
    aec_rmatrix *ms = one.make(), *md = two.make();
    ASSERT_TRUE(ms != nullptr && md != nullptr);
    std::mt19937 rng(seed);
    std::normal_distribution<double> g(0.0, 1.0);
    std::vector<int> kind(K);
    const double spread[] = {1.0, 0.5, 0.05, 0.005, 0.0};
    for (int k = 0; k < K; k++) {
      kind[k] = k % 8;  // 0-4 the spreads above, 5 loading 1e-5, 6 below the bound, 7 not Hermitian
      std::vector<cpx> Z(R * R), H(R * R);
      for (auto &z : Z) z = cpx(g(rng), g(rng));
      const double level = std::pow(10.0, 4.0 * g(rng) / 3.0);  // the bin's power, +-4 decades
      const double sp = spread[std::min(kind[k], 4)];
      if (kind[k] >= 1 && kind[k] != 6)
        for (int i = 1; i < R; i++)
          for (int c = 0; c < R; c++) Z[i * R + c] = Z[c] + (kind[k] == 5 ? 0.005 : sp) * Z[i * R + c];
      double mx = 0.0;
      for (int i = 0; i < R; i++)
        for (int j = 0; j < R; j++) {
          cpx v = 0;
          for (int c = 0; c < R; c++) v += level * Z[i * R + c] * std::conj(Z[j * R + c]);
          H[i * R + j] = v;
          if (i == j) mx = std::max(mx, v.real());
        }
      // real on the diagonal, as the estimate's conj(X_i) X_i is
      for (int i = 0; i < R; i++) H[i * R + i] = H[i * R + i].real() + (kind[k] == 5 ? 1e-5 : 0.01) * mx;
      if (kind[k] == 6)
        for (int i = 0; i < R; i++)
          for (int j = i; j < R; j++) {
            H[i * R + j] = i == j ? cpx(5e-7, 0) : cpx(1e-8 * g(rng), 1e-8 * g(rng));
            H[j * R + i] = std::conj(H[i * R + j]);
          }
      std::vector<kiss_fft_cpx> p = pack(H, R);
      if (kind[k] == 7) p[4].i = 1e-3f;
      for (int q = 0; q < Q; q++) entry(ms->Rreg, ms, k, q) = entry(md->Rreg, md, k, q) = p[q];
    }
    testing::internal::CaptureStdout();
    AEC_RMATRIX_Inverse(ms);
    AEC_RMATRIX_Inverse(md);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(ms->invValid, md->invValid);
    for (int k = 0; k < K; k++) {
      std::vector<kiss_fft_cpx> a(Q), b(Q);
      for (int q = 0; q < Q; q++) {
        a[q] = entry(ms->Rinv, ms, k, q);
        b[q] = entry(md->Rinv, md, k, q);
      }
      if (kind[k] >= 5 || k >= K - K % 4) {
        EXPECT_EQ(std::memcmp(a.data(), b.data(), Q * sizeof(kiss_fft_cpx)), 0) << "seed " << seed << " bin " << k;
        continue;
      }
      const std::vector<cpx> A = unpack(a, R), B = unpack(b, R);
      double num = 0.0, den = 0.0;
      for (int e = 0; e < R * R; e++) {
        num += std::norm(A[e] - B[e]);
        den += std::norm(B[e]);
      }
      const double rel = std::sqrt(num / den);
      worst[kind[k]] = std::max(worst[kind[k]], rel);
      EXPECT_LE(rel, 2e-3) << "seed " << seed << " bin " << k << " kind " << kind[k];
    }
  }
  std::printf("single-precision inverse, worst relative error by spread 1, 0.5, 0.05, 0.005, 0: %.3g %.3g %.3g %.3g %.3g\n",
              worst[0], worst[1], worst[2], worst[3], worst[4]);
}

// Verifies the single-reference path on a silent reference: the estimate decays from the
// identity by lambda per frame, the regularised value is Rxx + deltaMax * exp(-Rxx), and the
// inverse is its reciprocal, valid while the power exceeds 1e-7.
TEST(AecRMatrix, SilentSingleReferenceDecaysFromIdentity) {
  MatrixRig rig(64, 1, 2);
  aec_rmatrix *m = rig.make();
  ASSERT_NE(m, nullptr);
  const std::vector<float> silence(64, 0.f), P(65, 0.f);
  const double lambda = rig.cfg.RxxLambdaFrame;
  double Rxx = 1.0;
  for (int frame = 0; frame < 5; frame++) {
    AEC_RMATRIX_Update(m, silence.data());
    AEC_RMATRIX_Regularize(m, P.data());
    AEC_RMATRIX_Shift(m);
    AEC_RMATRIX_Inverse(m);
    Rxx *= lambda;
    ASSERT_EQ(m->refActive, 1);
    ASSERT_EQ(m->invValid, 1);
    for (int k : {0, 17, 64}) {
      EXPECT_NEAR(entry(m->Rxx, m, k, 0).r, Rxx, 1e-6) << "frame " << frame;
      const double reg = Rxx + 0.01 * std::exp(-Rxx);
      EXPECT_NEAR(entry(m->Rreg, m, k, 0).r, reg, 1e-6) << "frame " << frame;
      EXPECT_NEAR(entry(m->Rinv, m, k, 0).r, 1.0 / reg, 1e-5) << "frame " << frame;
      EXPECT_EQ(entry(m->Rinv, m, k, 0).i, 0.f);
    }
  }
  // A power at or below 1e-7 marks the inverse invalid and leaves the bins from there on as
  // they were: bin 3 and above keep the last frame's inverse.
  const float before = entry(m->Rinv, m, 3, 0).r;
  entry(m->Rreg, m, 3, 0).r = 1e-4f;  // |z|^2 = 1e-8
  entry(m->Rreg, m, 2, 0).r = 0.5f;
  AEC_RMATRIX_Inverse(m);
  EXPECT_EQ(m->invValid, 0);
  EXPECT_FLOAT_EQ(entry(m->Rinv, m, 2, 0).r, 2.0f);
  EXPECT_EQ(entry(m->Rinv, m, 3, 0).r, before);
}

// Verifies the single-reference loading delta = max(errPowerGain * P[k], deltaMax), weighted by
// exp(-Rxx) in double and rounded to float before the addition; the imaginary part is copied.
TEST(AecRMatrix, SingleReferenceLoadingFollowsErrorPower) {
  MatrixRig rig(8, 1, 1);
  aec_rmatrix *m = rig.make();
  ASSERT_NE(m, nullptr);
  rig.cfg.errPowerGain = 3.f;
  const struct {
    float P, Rxx, delta;
  } cases[] = {
      {0.f, 1.f, 0.01f},       // no error power: deltaMax
      {0.003f, 0.5f, 0.01f},   // 3 * 0.003 below deltaMax
      {2.f, 0.25f, 6.f},       // 3 * 2 above it
      {2.f, 40.f, 6.f},        // a strong reference makes the loading vanish
  };
  std::vector<float> P(9, 0.f);
  for (int k = 0; k < 4; k++) {
    P[k] = cases[k].P;
    entry(m->Rxx, m, k, 0) = {cases[k].Rxx, 0.125f};
  }
  AEC_RMATRIX_Regularize(m, P.data());
  for (int k = 0; k < 4; k++) {
    const float load = static_cast<float>(static_cast<double>(cases[k].delta) * std::exp(-static_cast<double>(cases[k].Rxx)));
    EXPECT_EQ(entry(m->Rreg, m, k, 0).r, cases[k].Rxx + load) << "case " << k;
    EXPECT_EQ(entry(m->Rreg, m, k, 0).i, 0.125f) << "case " << k;
  }
}

// Verifies the estimate against a double-precision reference: references scaled by 2^-15,
// pre-emphasised across frames, overlap-save blocks [previous, current], DFT, and
// Rxx(i,j) = lambda*Rxx + (1 - lambda)*conj(X_i)*X_j from the identity; the history holds the
// newest spectra in slot 0 after the shift.
TEST(AecRMatrix, UpdateMatchesDoublePrecisionReference) {
  const int S = 32, N = 64, R = 2, T = 2, frames = 3;
  MatrixRig rig(S, R, T);
  aec_rmatrix *m = rig.make();
  ASSERT_NE(m, nullptr);
  const unsigned seed = 7u;
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> pcm(-20000, 20000);
  const double a = rig.cfg.preemph, lambda = rig.cfg.RxxLambdaFrame;

  std::vector<double> prevS(R, 0.0);                       // last scaled sample
  std::vector<std::vector<double>> prevV(R, std::vector<double>(S, 0.0));
  std::vector<cpx> Rref(static_cast<size_t>(S + 1) * 3);   // packed (0,0), (0,1), (1,1)
  for (int k = 0; k <= S; k++) Rref[k * 3 + 0] = Rref[k * 3 + 2] = 1.0;
  std::vector<std::vector<cpx>> X(R, std::vector<cpx>(S + 1));

  for (int f = 0; f < frames; f++) {
    std::vector<float> in(R * S);
    for (float &x : in) x = static_cast<float>(pcm(rng));
    for (int r = 0; r < R; r++) {
      std::vector<double> blk(N);
      for (int n = 0; n < S; n++) {
        const double s = in[r * S + n] / 32768.0;
        const double v = s - a * prevS[r];
        prevS[r] = s;
        blk[n] = prevV[r][n];
        blk[S + n] = v;
        prevV[r][n] = v;
      }
      for (int k = 0; k <= S; k++) {
        cpx acc = 0;
        for (int n = 0; n < N; n++) acc += blk[n] * std::polar(1.0, -2.0 * M_PI * k * n / N);
        X[r][k] = acc;
      }
    }
    for (int k = 0; k <= S; k++) {
      int pos = 0;
      for (int i = 0; i < R; i++)
        for (int j = i; j < R; j++, pos++)
          Rref[k * 3 + pos] = lambda * Rref[k * 3 + pos] + (1.0 - lambda) * std::conj(X[i][k]) * X[j][k];
    }
    kiss_fft_cpx **newest = m->X[T];
    AEC_RMATRIX_Update(m, in.data());
    AEC_RMATRIX_Shift(m);
    ASSERT_EQ(m->X[0], newest) << "the shift makes the updated slot T slot 0";
  }
  for (int k = 0; k <= S; k++) {
    for (int r = 0; r < R; r++) {
      // Float transform of values of order 1: a few 1e-6 relative to the block energy.
      EXPECT_NEAR(m->X[0][r][k].r, X[r][k].real(), 2e-5) << "seed " << seed << " k " << k;
      EXPECT_NEAR(m->X[0][r][k].i, X[r][k].imag(), 2e-5) << "seed " << seed << " k " << k;
    }
    for (int p = 0; p < 3; p++) {
      EXPECT_NEAR(entry(m->Rxx, m, k, p).r, Rref[k * 3 + p].real(), 1e-4) << "seed " << seed << " k " << k;
      EXPECT_NEAR(entry(m->Rxx, m, k, p).i, Rref[k * 3 + p].imag(), 1e-4) << "seed " << seed << " k " << k;
    }
  }
}

// Verifies the several-reference regularisation: each bin's diagonal is loaded by 1 % of the
// running maximum of the diagonal over bins 0..k, off-diagonal entries are copied, and the
// error power is not used.
TEST(AecRMatrix, MultiReferenceLoadingUsesRunningMaximum) {
  const int S = 16, R = 2;
  MatrixRig rig(S, R, 1);
  aec_rmatrix *m = rig.make();
  ASSERT_NE(m, nullptr);
  for (int k = 0; k <= S; k++) {
    entry(m->Rxx, m, k, 0) = {1.f, 0.f};
    entry(m->Rxx, m, k, 1) = {0.25f, -0.5f};
    entry(m->Rxx, m, k, 2) = {1.f, 0.f};
  }
  entry(m->Rxx, m, 2, 2).r = 300.f;  // bin 2's (1,1) dominates bins 2 and above
  entry(m->Rxx, m, 9, 0).r = 500.f;
  const std::vector<float> P(S + 1, 1e6f);
  AEC_RMATRIX_Regularize(m, P.data());
  const struct {
    int bin;
    float max;
  } expect[] = {{0, 1.f}, {1, 1.f}, {2, 300.f}, {5, 300.f}, {9, 500.f}, {16, 500.f}};
  for (const auto &e : expect) {
    const float load = static_cast<float>(0.01 * e.max);
    EXPECT_EQ(entry(m->Rreg, m, e.bin, 0).r, entry(m->Rxx, m, e.bin, 0).r + load) << "bin " << e.bin;
    EXPECT_EQ(entry(m->Rreg, m, e.bin, 2).r, entry(m->Rxx, m, e.bin, 2).r + load) << "bin " << e.bin;
    EXPECT_EQ(entry(m->Rreg, m, e.bin, 1).r, 0.25f) << "bin " << e.bin;
    EXPECT_EQ(entry(m->Rreg, m, e.bin, 1).i, -0.5f) << "bin " << e.bin;
  }
}

// Verifies that a failed inversion of one bin logs the frame count and the code, marks the
// inverse invalid, and leaves the later bins' inverses as they were.
TEST(AecRMatrix, InverseFailureLogsFrameAndKeepsLaterBins) {
  const int S = 8, R = 2;
  MatrixRig rig(S, R, 1);
  aec_rmatrix *m = rig.make();
  ASSERT_NE(m, nullptr);
  for (int k = 0; k <= S; k++) {
    entry(m->Rreg, m, k, 0) = {2.f, 0.f};
    entry(m->Rreg, m, k, 1) = {0.f, 0.f};
    entry(m->Rreg, m, k, 2) = {2.f, 0.f};
  }
  AEC_RMATRIX_Inverse(m);
  ASSERT_EQ(m->invValid, 1);
  EXPECT_FLOAT_EQ(entry(m->Rinv, m, 5, 0).r, 0.5f);
  for (int k = 0; k <= S; k++) entry(m->Rreg, m, k, 0).r = 4.f;
  entry(m->Rreg, m, 3, 0).r = 0.f;
  m->frameCount = 41;
  testing::internal::CaptureStdout();
  AEC_RMATRIX_Inverse(m);
  const std::string log = testing::internal::GetCapturedStdout();
  EXPECT_EQ(m->invValid, 0);
  EXPECT_EQ(log, "Matrix inverse ++++\r\nF41 aecRMatrixInvProc fail -1\r\n");
  EXPECT_FLOAT_EQ(entry(m->Rinv, m, 2, 0).r, 0.25f);  // bins before the failure are inverted anew
  EXPECT_FLOAT_EQ(entry(m->Rinv, m, 5, 0).r, 0.5f);   // bins after it keep the previous inverse
}

// Verifies that with the reference detector on, an inactive reference (a constant signal
// without pre-emphasis) leaves the estimate and the history untouched while the previous
// blocks follow the input.
TEST(AecRMatrix, InactiveReferenceFreezesEstimateAndHistory) {
  const int S = 16;
  MatrixRig rig(S, 1, 2, /*refVad=*/1, /*preemph=*/0);
  aec_rmatrix *m = rig.make();
  ASSERT_NE(m, nullptr);
  for (int t = 0; t <= 2; t++)
    for (int k = 0; k <= S; k++) m->X[t][0][k] = {static_cast<float>(t + 1), static_cast<float>(k)};
  for (int f = 1; f <= 4; f++) {
    const std::vector<float> dc(S, 1000.f * f);
    AEC_RMATRIX_Update(m, dc.data());
    EXPECT_EQ(m->refActive, 0);
    EXPECT_FLOAT_EQ(m->prev[0][S - 1], 1000.f * f / 32768.f);
    for (int k = 0; k <= S; k++) {
      EXPECT_EQ(entry(m->Rxx, m, k, 0).r, 1.f);
      for (int t = 0; t <= 2; t++) EXPECT_EQ(m->X[t][0][k].r, static_cast<float>(t + 1));
    }
  }
}

// Verifies the reset: history slots 0..T-1 cleared, the estimate back at the identity, the
// pre-emphasis and previous blocks cleared, frame count 0; the inverse is kept.
TEST(AecRMatrix, ResetRestoresCreatedState) {
  const int S = 16, T = 2;
  MatrixRig rig(S, 2, T);
  aec_rmatrix *m = rig.make();
  ASSERT_NE(m, nullptr);
  std::vector<float> in(2 * S);
  for (int n = 0; n < 2 * S; n++) in[n] = static_cast<float>((n * 7919) % 2001 - 1000);
  const std::vector<float> P(S + 1, 0.f);
  for (int f = 0; f < 3; f++) {
    AEC_RMATRIX_Update(m, in.data());
    AEC_RMATRIX_Regularize(m, P.data());
    AEC_RMATRIX_Shift(m);
    AEC_RMATRIX_Inverse(m);
    m->frameCount++;
  }
  const kiss_fft_cpx inv = entry(m->Rinv, m, 4, 1);
  AEC_RMATRIX_Reset(m);
  EXPECT_EQ(m->frameCount, 0);
  for (int r = 0; r < 2; r++) {
    EXPECT_EQ(m->preState[r], 0.f);
    for (int n = 0; n < S; n++) EXPECT_EQ(m->prev[r][n], 0.f);
    for (int t = 0; t < T; t++)
      for (int k = 0; k <= S; k++) EXPECT_TRUE(m->X[t][r][k].r == 0.f && m->X[t][r][k].i == 0.f);
  }
  for (int k = 0; k <= S; k++) {
    EXPECT_EQ(entry(m->Rxx, m, k, 0).r, 1.f);
    EXPECT_EQ(entry(m->Rxx, m, k, 1).r, 0.f);
    EXPECT_EQ(entry(m->Rxx, m, k, 1).i, 0.f);
    EXPECT_EQ(entry(m->Rxx, m, k, 2).r, 1.f);
  }
  EXPECT_EQ(entry(m->Rinv, m, 4, 1).r, inv.r);
  EXPECT_EQ(entry(m->Rinv, m, 4, 1).i, inv.i);
}

// Verifies that creation takes exactly the declared local and share sizes, for one and several
// references, and that a region one allocation short fails with the banner of that step.
TEST(AecRMatrix, CreationUsesDeclaredSizes) {
  const struct {
    int S, R, T;
  } shapes[] = {{512, 1, 8}, {256, 2, 4}, {128, 3, 2}, {64, 4, 1}};
  for (const auto &s : shapes) {
    MatrixRig rig(s.S, s.R, s.T);
    ASSERT_NE(rig.make(), nullptr);
    EXPECT_EQ(rig.loc.locOffset, AEC_RMATRIX_LocMemSizeGet(&rig.cfg)) << "R=" << s.R;
    EXPECT_EQ(rig.loc.shOffset, AEC_RMATRIX_ShareMemSizeGet(&rig.cfg)) << "R=" << s.R;
    EXPECT_EQ(rig.m->invValid, 0);
    EXPECT_EQ(rig.m->refActive, 0);
    EXPECT_EQ(entry(rig.m->Rxx, rig.m, 3, 0).r, 1.f);
  }
  const struct {
    const char *name;
    int32_t localSlack, shareSlack;
    const char *banner;
  } shortOf[] = {
      {"local one pointer array short", -8, 0, "AEC_RMATRIX_New() 726"},
      {"share one block short", 0, -8, "AEC_RMATRIX_New() 730"},
      {"no local region", -1000000, 0, "AEC_RMATRIX_New() 644"},
  };
  for (const auto &c : shortOf) {
    MatrixRig rig(128, 2, 2);
    rig.place(c.localSlack < -100000 ? -static_cast<int32_t>(AEC_RMATRIX_LocMemSizeGet(&rig.cfg)) : c.localSlack,
              c.shareSlack);
    testing::internal::CaptureStdout();
    aec_rmatrix *m = AEC_RMATRIX_New(&rig.cfg, &rig.loc);
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_EQ(m, nullptr) << c.name;
    EXPECT_NE(log.find(c.banner), std::string::npos) << c.name << ": " << log;
    EXPECT_NE(log.find("AEC_RMATRIX_New [738] fail\r\n"), std::string::npos) << c.name << ": " << log;
  }
}

}  // namespace
