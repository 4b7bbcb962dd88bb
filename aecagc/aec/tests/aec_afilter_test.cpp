#include "aec/aec_afilter.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "aec/aec_rmatrix.h"
#include "aec_unit_rig.h"

namespace {

// A configuration with derived fields and transform set-ups, one correlation matrix and
// `filters` adaptive filters, each object's share scratch starting at offset 0 as in the core.
struct FilterRig : AecUnitRig {
  aec_rmatrix *m = nullptr;
  std::vector<aec_afilter *> f;

  FilterRig(int S, int R, int T, int filters = 1, int hdr = 0, int preemph = 1, int rinvInterval = 0,
            int rinvHistory = 0, int historyFrom = 0) {
    cfg.RinvInterval = static_cast<uint16_t>(rinvInterval);
    cfg.RinvHistory = static_cast<uint8_t>(rinvHistory);
    cfg.RinvHistoryFrom = static_cast<uint16_t>(historyFrom);
    cfg.frameShift = static_cast<uint16_t>(S);
    cfg.refChan = static_cast<uint16_t>(R);
    cfg.micChan = static_cast<uint16_t>(filters);
    cfg.taps = static_cast<uint16_t>(T);
    cfg.hdr = static_cast<uint8_t>(hdr);
    cfg.preemphFlag = static_cast<uint8_t>(preemph);
    cfg.refVadFlag = 0;
    derive();
    place(AEC_RMATRIX_LocMemSizeGet(&cfg) + filters * AEC_AFILTER_LocMemSizeGet(&cfg),
          std::max(AEC_RMATRIX_ShareMemSizeGet(&cfg), AEC_AFILTER_ShareMemSizeGet(&cfg)));
    m = AEC_RMATRIX_New(&cfg, &loc);
    for (int c = 0; c < filters && m != nullptr; c++) {
      aec_memLocatorShMemReset(&loc);
      f.push_back(AEC_AFILTER_New(c, &cfg, m, &loc));
    }
  }
  bool ok() const {
    if (m == nullptr) return false;
    for (aec_afilter *x : f)
      if (x == nullptr) return false;
    return true;
  }
};

int32_t pcmAt(const std::vector<uint8_t> &pcm, int n, int hdr) {
  if (hdr) {
    const uint32_t u = pcm[3 * n] | pcm[3 * n + 1] << 8 | pcm[3 * n + 2] << 16;
    return static_cast<int32_t>(u << 8) >> 8;
  }
  return static_cast<int16_t>(pcm[2 * n] | pcm[2 * n + 1] << 8);
}

// Verifies the pass-through of a frame that does not adapt, for 16-bit and 3-byte samples with
// and without pre-emphasis: the echo estimate is 0, the error samples are the scaled,
// pre-emphasised microphone (with the state carried across frames), channel 0 writes a zero
// power slot, and DataPop gives back the microphone samples.
TEST(AecAfilter, NoAdaptPassesPreemphasisedMicrophone) {
  const int S = 64;
  const struct {
    int hdr, preemph;
  } cases[] = {{0, 1}, {1, 1}, {0, 0}, {1, 0}};
  for (const auto &c : cases) {
    FilterRig rig(S, 1, 2, 1, c.hdr, c.preemph);
    ASSERT_TRUE(rig.ok());
    aec_afilter *f = rig.f[0];
    const double g = c.hdr ? 1.0 / 2097152.0 : 1.0 / 32768.0;
    const double a = c.preemph ? rig.cfg.preemph : 0.0;
    const int full = c.hdr ? 2000000 : 30000;
    std::mt19937 rng(3u);
    std::uniform_int_distribution<int> pcm(-full / 4, full / 4);
    double last = 0.0;
    for (int frame = 0; frame < 3; frame++) {
      std::vector<float> x(S);
      for (float &v : x) v = static_cast<float>(pcm(rng));
      std::fill(f->power, f->power + 2 * rig.cfg.fftSize, 7.f);
      f->adapt = 0;
      AEC_AFILTER_Proc(f, x.data());
      for (int n = 0; n < S; n++) {
        const double s = g * x[n];
        const double d = s - a * last;
        last = s;
        ASSERT_NEAR(f->err[n], d, 1e-6) << "hdr " << c.hdr << " preemph " << c.preemph;
        ASSERT_EQ(f->d[n], f->err[n]);
        ASSERT_EQ(f->echo[n], 0.f);
        ASSERT_EQ(f->errBlock[n], 0.f);
      }
      const float *slot = f->power + (frame % 2) * rig.cfg.fftSize;
      for (int k = 0; k <= S; k++) ASSERT_EQ(slot[k], 0.f) << "frame " << frame << " bin " << k;
      std::vector<uint8_t> out(S * 3);
      AEC_AFILTER_DataPop(f, out.data());
      for (int n = 0; n < S; n++) {
        // Pre- and de-emphasis in float: the round trip is exact to a unit of the last place.
        EXPECT_NEAR(pcmAt(out, n, c.hdr), x[n], 1.0) << "hdr " << c.hdr << " frame " << frame << " n " << n;
      }
    }
  }
}

// Verifies that fetching one frame twice (callback and per-channel pop) gives the same samples
// and de-emphasises it once, so the next frame still comes back as the microphone signal.
TEST(AecAfilter, SecondPopOfAFrameGivesTheSameSamples) {
  const int S = 64;
  FilterRig rig(S, 1, 1);
  ASSERT_TRUE(rig.ok());
  aec_afilter *f = rig.f[0];
  f->adapt = 0;
  for (int frame = 0; frame < 3; frame++) {
    std::vector<float> x(S);
    for (int n = 0; n < S; n++) x[n] = static_cast<float>(((n + 13 * frame) * 977) % 16001 - 8000);
    AEC_AFILTER_Proc(f, x.data());
    std::vector<uint8_t> first(2 * S), second(2 * S);
    AEC_AFILTER_DataPop(f, first.data());
    AEC_AFILTER_DataPop(f, second.data());
    EXPECT_EQ(first, second) << "frame " << frame;
    for (int n = 0; n < S; n++) EXPECT_NEAR(pcmAt(second, n, 0), x[n], 1.0) << "frame " << frame;
  }
}

// Verifies the gradient constraint: after Constrain every partition is the spectrum of a
// response whose samples S..N-1 are zero, and whose first S samples are those it had.
TEST(AecAfilter, ConstrainLeavesZerosInSecondHalf) {
  const int S = 128, N = 256, R = 2, T = 3;
  FilterRig rig(S, R, T);
  ASSERT_TRUE(rig.ok());
  aec_afilter *f = rig.f[0];
  std::mt19937 rng(5u);
  std::normal_distribution<float> g(0.f, 1.f);
  std::vector<std::vector<float>> before(T * R, std::vector<float>(N));
  std::vector<float> t(N);
  for (int p = 0; p < T; p++)
    for (int r = 0; r < R; r++) {
      kiss_fft_cpx *W = f->W[p][r];
      for (int k = 0; k <= S; k++) W[k] = {g(rng), g(rng)};
      W[0].i = W[S].i = 0.f;  // the spectrum of a real response
      dspFftInverse(rig.fft.inv, reinterpret_cast<const float *>(W), before[p * R + r].data());
    }
  AEC_AFILTER_Constrain(f);
  for (int p = 0; p < T; p++)
    for (int r = 0; r < R; r++) {
      dspFftInverse(rig.fft.inv, reinterpret_cast<const float *>(f->W[p][r]), t.data());
      for (int n = 0; n < N; n++) {
        // Both sides are unscaled inverses (N times the response); the tolerance is a few float
        // ulps of the largest sample, about sqrt(N) * 4 = 64 here.
        const float want = n < S ? before[p * R + r][n] / N : 0.f;
        EXPECT_NEAR(t[n] / N, want, 1e-5) << "partition " << p << " ref " << r << " n " << n;
      }
    }
}

// Verifies the paired constraint (references r, r + 1 through one complex transform each way, an
// odd last one on its own): with two and three references every partition comes out as the
// per-reference constraint through the real transforms gives it, to float rounding, junk in the
// imaginary parts of bins 0 and S is ignored as the real inverse ignores it, and those parts come
// out exactly 0, as the real forward leaves them.
TEST(AecAfilter, PairedConstraintMatchesThePerReferenceOne) {
  const int S = 128, N = 256, T = 2;
  for (int R : {2, 3}) {
    SCOPED_TRACE(R);
    FilterRig rig(S, R, T);
    ASSERT_TRUE(rig.ok());
    ASSERT_NE(rig.fft.cinv, nullptr);  // the pairs are taken
    aec_afilter *f = rig.f[0];
    std::mt19937 rng(11u + R);
    std::normal_distribution<float> g(0.f, 1.f);
    std::vector<std::vector<kiss_fft_cpx>> want(T * R, std::vector<kiss_fft_cpx>(S + 1));
    std::vector<float> w(N);
    for (int p = 0; p < T; p++)
      for (int r = 0; r < R; r++) {
        kiss_fft_cpx *W = f->W[p][r];
        for (int k = 0; k <= S; k++) W[k] = {g(rng), g(rng)};  // bins 0 and S with junk imaginary parts
        dspFftInverse(rig.fft.inv, reinterpret_cast<const float *>(W), w.data());
        for (int n = 0; n < N; n++) w[n] = n < S ? w[n] / N : 0.f;
        dspFftForward(rig.fft.fwd, w.data(), reinterpret_cast<float *>(want[p * R + r].data()));
      }
    AEC_AFILTER_Constrain(f);
    for (int p = 0; p < T; p++)
      for (int r = 0; r < R; r++) {
        const kiss_fft_cpx *W = f->W[p][r];
        EXPECT_EQ(W[0].i, 0.f);
        EXPECT_EQ(W[S].i, 0.f);
        for (int k = 0; k <= S; k++) {
          // bins of unit-variance responses, about sqrt(S/2) = 8 in size, rounded through two
          // transforms of N points each way: errors of some 1e-6, 1e-4 still far below a sign or
          // mirror fault (errors of order 1 and more)
          EXPECT_NEAR(W[k].r, want[p * R + r][k].r, 1e-4) << "partition " << p << " ref " << r << " bin " << k;
          EXPECT_NEAR(W[k].i, want[p * R + r][k].i, 1e-4) << "partition " << p << " ref " << r << " bin " << k;
        }
      }
  }
}

// Verifies the turns of the alternating constraint: with constrainParts 2 of 5 partitions, the
// calls of Constrain on fresh spectra take partitions {0, 1}, {2, 3}, {4, 0}, {1, 2} (the others
// keep their second halves), and a reset starts again from partition 0.
TEST(AecAfilter, AlternatingConstraintTakesPartitionsInTurn) {
  const int S = 16, N = 32, T = 5;
  FilterRig rig(S, 1, T);
  ASSERT_TRUE(rig.ok());
  rig.cfg.constrainParts = 2;
  aec_afilter *f = rig.f[0];
  std::mt19937 rng(11u);
  std::normal_distribution<float> g(0.f, 1.f);
  std::vector<float> t(N);
  const std::vector<std::vector<int>> turns = {{0, 1}, {2, 3}, {4, 0}, {1, 2}, {0, 1}};
  for (size_t call = 0; call < turns.size(); call++) {
    if (call == 4) AEC_AFILTER_Reset(f);
    for (int p = 0; p < T; p++) {
      for (int k = 0; k <= S; k++) f->W[p][0][k] = {g(rng), g(rng)};
      f->W[p][0][0].i = f->W[p][0][S].i = 0.f;
    }
    AEC_AFILTER_Constrain(f);
    for (int p = 0; p < T; p++) {
      dspFftInverse(rig.fft.inv, reinterpret_cast<const float *>(f->W[p][0]), t.data());
      double tail = 0.0;
      for (int n = S; n < N; n++) tail += static_cast<double>(t[n]) * t[n];
      const bool taken = std::find(turns[call].begin(), turns[call].end(), p) != turns[call].end();
      // a constrained tail is float rounding (below 1e-8 of the unit-variance input's N^2 scale)
      if (taken) EXPECT_LT(tail, 1e-6) << "call " << call << " partition " << p;
      else EXPECT_GT(tail, 1.0) << "call " << call << " partition " << p;
    }
  }
}

// Verifies the error-power exchange: channel 0 writes |E|^2 into alternating slots while
// adapting, channel 1 never writes them; with W = 0 the error equals the microphone block.
TEST(AecAfilter, OnlyChannelZeroWritesErrorPower) {
  const int S = 64;
  FilterRig rig(S, 1, 2, /*filters=*/2);
  ASSERT_TRUE(rig.ok());
  std::vector<float> x(S);
  for (int n = 0; n < S; n++) x[n] = static_cast<float>(1000 * ((n % 5) - 2));
  for (aec_afilter *f : rig.f) std::fill(f->power, f->power + 4 * S, 5.f);
  for (int frame = 0; frame < 2; frame++)
    for (aec_afilter *f : rig.f) {
      f->adapt = 1;
      AEC_AFILTER_Proc(f, x.data());
      for (int n = 0; n < S; n++) ASSERT_EQ(f->err[n], f->d[n]);
      for (int k = 0; k <= S; k++) {
        const kiss_fft_cpx E = f->E[k];
        const float got = f->power[frame * 2 * S + k];
        if (f->channel == 0)
          EXPECT_EQ(got, E.r * E.r + E.i * E.i) << "frame " << frame << " bin " << k;
        else
          EXPECT_EQ(got, 5.f) << "frame " << frame << " bin " << k;
      }
    }
  EXPECT_EQ(rig.f[0]->powerW, 0);
  EXPECT_EQ(rig.f[1]->powerW, 0);
}

// Verifies one update step against a double-precision reference for one, two and three references:
// W[t][i][k] += mu * sum_j P_k(i,j) * conj(X[t][j][k]) * E[k], where P_k(i,j) for i > j is the
// conjugate of the stored (j,i) entry.
TEST(AecAfilter, UpdateMatchesDoublePrecisionReference) {
  using cpx = std::complex<double>;
  const int S = 8, T = 2, K = S + 1;
  for (int R : {1, 2, 3}) {
    FilterRig rig(S, R, T);
    ASSERT_TRUE(rig.ok());
    aec_afilter *f = rig.f[0];
    const unsigned seed = 17u + R;
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(-1.f, 1.f);
    const int Q = R * (R + 1) / 2;
    for (int k = 0; k < K; k++) {
      f->E[k] = {u(rng), u(rng)};
      for (int q = 0; q < Q; q++) rig.m->Rinv[q * K + k] = {u(rng), u(rng)};
      for (int t = 0; t < T; t++)
        for (int r = 0; r < R; r++) {
          rig.m->X[t][r][k] = {u(rng), u(rng)};
          f->W[t][r][k] = {u(rng), u(rng)};
        }
    }
    std::vector<cpx> want(static_cast<size_t>(T) * R * K);
    const double mu = rig.cfg.miu;
    for (int t = 0; t < T; t++)
      for (int i = 0; i < R; i++)
        for (int k = 0; k < K; k++) {
          cpx a = 0;
          for (int j = 0; j < R; j++) {
            const kiss_fft_cpx p = rig.m->Rinv[rig.pair[i * R + j] * K + k];
            const cpx P = j >= i ? cpx(p.r, p.i) : cpx(p.r, -p.i);
            const kiss_fft_cpx x = rig.m->X[t][j][k];
            a += P * std::conj(cpx(x.r, x.i)) * cpx(f->E[k].r, f->E[k].i);
          }
          want[(t * R + i) * K + k] = cpx(f->W[t][i][k].r, f->W[t][i][k].i) + mu * a;
        }
    AEC_AFILTER_Update(f);
    for (int t = 0; t < T; t++)
      for (int i = 0; i < R; i++)
        for (int k = 0; k < K; k++) {
          const cpx w = want[(t * R + i) * K + k];
          // Sums of up to 3 float products of values below 1: a few ulps.
          EXPECT_NEAR(f->W[t][i][k].r, w.real(), 1e-6) << "seed " << seed << " R " << R << " t " << t;
          EXPECT_NEAR(f->W[t][i][k].i, w.imag(), 1e-6) << "seed " << seed << " R " << R << " t " << t;
        }
  }
}

// Verifies the echo estimate against a double-precision reference: y = the last S samples of
// IDFT(sum_t sum_r W[t][r] X[t][r]) / N and e = d - y, for one and three references (odd K, so
// the vector loops and their scalar ends both run).
TEST(AecAfilter, EchoEstimateMatchesDoublePrecisionReference) {
  using cpx = std::complex<double>;
  const int S = 16, N = 32, K = S + 1, T = 3;
  for (int R : {1, 3}) {
    FilterRig rig(S, R, T, 1, 0, /*preemph=*/0);
    ASSERT_TRUE(rig.ok());
    aec_afilter *f = rig.f[0];
    const unsigned seed = 23u + R;
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(-1.f, 1.f);
    std::vector<cpx> Y(K);
    for (int t = 0; t < T; t++)
      for (int r = 0; r < R; r++)
        for (int k = 0; k < K; k++) {
          const bool real = k == 0 || k == S;  // spectra of real blocks
          rig.m->X[t][r][k] = {u(rng), real ? 0.f : u(rng)};
          f->W[t][r][k] = {u(rng), real ? 0.f : u(rng)};
          Y[k] += cpx(f->W[t][r][k].r, f->W[t][r][k].i) * cpx(rig.m->X[t][r][k].r, rig.m->X[t][r][k].i);
        }
    std::vector<float> x(S);
    for (float &v : x) v = 32768.f * u(rng);
    f->adapt = 1;
    AEC_AFILTER_Proc(f, x.data());
    for (int n = 0; n < S; n++) {
      double y = 0.0;  // Hermitian-extended inverse DFT at sample S + n
      for (int k = 0; k < K; k++) {
        const double w = (k == 0 || k == S) ? 1.0 : 2.0;
        y += w * (Y[k] * std::polar(1.0, 2.0 * M_PI * k * (S + n) / N)).real();
      }
      y /= N;
      // Sums of T*R products of values below 1 through a float transform: a few 1e-6.
      EXPECT_NEAR(f->echo[n], y, 2e-5) << "seed " << seed << " R " << R << " n " << n;
      EXPECT_NEAR(f->err[n], x[n] / 32768.0 - y, 2e-5) << "seed " << seed << " R " << R << " n " << n;
    }
  }
}

// Verifies that the fused step of all microphones (AdaptAll) leaves every partition bit for bit
// as Update then Constrain on each filter do, for one, two, three and four references and two or
// five microphones (five: the fused step takes them in two groups) with their own error spectra,
// over three frames with the full constraint and with the alternating one (2 of 3 partitions per
// frame, so the turns wrap around).
TEST(AecAfilter, AdaptAllEqualsUpdateThenConstrain) {
  const int S = 16, K = S + 1, T = 3;
  for (int M : {2, 5}) {
    for (int parts : {0, 2}) {
      for (int R : {1, 2, 3, 4}) {
        FilterRig fused(S, R, T, M), plain(S, R, T, M);
        ASSERT_TRUE(fused.ok() && plain.ok());
        const unsigned seed = 31u + R;
        std::mt19937 rng(seed);
        std::uniform_real_distribution<float> u(-1.f, 1.f);
        const int Q = R * (R + 1) / 2;
        for (FilterRig *rig : {&fused, &plain}) {
          rig->cfg.miu = 0.05f;
          rig->cfg.constrainParts = static_cast<uint16_t>(parts);
        }
        for (int k = 0; k < K; k++) {
          for (int q = 0; q < Q; q++) fused.m->Rinv[q * K + k] = plain.m->Rinv[q * K + k] = {u(rng), u(rng)};
          for (int t = 0; t < T; t++)
            for (int r = 0; r < R; r++) fused.m->X[t][r][k] = plain.m->X[t][r][k] = {u(rng), u(rng)};
          for (int c = 0; c < M; c++) {
            fused.f[c]->E[k] = plain.f[c]->E[k] = {u(rng), u(rng)};
            for (int t = 0; t < T; t++)
              for (int r = 0; r < R; r++) fused.f[c]->W[t][r][k] = plain.f[c]->W[t][r][k] = {u(rng), u(rng)};
          }
        }
        for (int frame = 0; frame < 3; frame++) {
          AEC_AFILTER_AdaptAll(fused.f.data(), M);
          for (aec_afilter *f : plain.f) {
            AEC_AFILTER_Update(f);
            AEC_AFILTER_Constrain(f);
          }
          for (int c = 0; c < M; c++)
            for (int t = 0; t < T; t++)
              for (int r = 0; r < R; r++)
                EXPECT_EQ(std::memcmp(fused.f[c]->W[t][r], plain.f[c]->W[t][r], K * sizeof(kiss_fft_cpx)), 0)
                    << "seed " << seed << " M " << M << " R " << R << " constrainParts " << parts << " frame " << frame << " mic " << c
                    << " partition " << t << " ref " << r;
        }
      }
    }
  }
}

// Verifies that the echo spectra of all microphones at once (EchoAll, then each Proc) give every
// filter's echo spectrum and error samples bit for bit as Proc alone does, for one to five
// references (five: EchoAll leaves it to Proc) and two or five microphones (two groups), over two
// frames, and that a Proc without EchoAll before it forms its spectrum again.
TEST(AecAfilter, EchoAllEqualsProc) {
  const int S = 16, K = S + 1, T = 3;
  for (int M : {2, 5}) {
    for (int R : {1, 2, 3, 4, 5}) {
      FilterRig all(S, R, T, M), plain(S, R, T, M);
      ASSERT_TRUE(all.ok() && plain.ok());
      std::mt19937 rng(71u + R);
      std::uniform_real_distribution<float> u(-1.f, 1.f);
      std::uniform_int_distribution<int> pcm(-8000, 8000);
      for (int k = 0; k < K; k++)
        for (int t = 0; t < T; t++) {
          for (int r = 0; r < R; r++) all.m->X[t][r][k] = plain.m->X[t][r][k] = {u(rng), u(rng)};
          for (int c = 0; c < M; c++)
            for (int r = 0; r < R; r++) all.f[c]->W[t][r][k] = plain.f[c]->W[t][r][k] = {u(rng), u(rng)};
        }
      for (int frame = 0; frame < 3; frame++) {
        std::vector<float> x(S);
        for (float &v : x) v = static_cast<float>(pcm(rng));
        if (frame < 2) AEC_AFILTER_EchoAll(all.f.data(), M);
        for (int c = 0; c < M; c++) {
          all.f[c]->adapt = plain.f[c]->adapt = 1;
          AEC_AFILTER_Proc(all.f[c], x.data());
          AEC_AFILTER_Proc(plain.f[c], x.data());
          const std::string at = " M " + std::to_string(M) + " R " + std::to_string(R) + " frame " + std::to_string(frame) +
                                 " mic " + std::to_string(c);
          EXPECT_EQ(std::memcmp(all.f[c]->Y, plain.f[c]->Y, K * sizeof(kiss_fft_cpx)), 0) << at;
          EXPECT_EQ(std::memcmp(all.f[c]->err, plain.f[c]->err, S * sizeof(float)), 0) << at;
        }
        for (int c = 0; c < M; c++)  // the next frame's filters
          for (int t = 0; t < T; t++)
            for (int r = 0; r < R; r++)
              for (int k = 0; k < K; k++) all.f[c]->W[t][r][k] = plain.f[c]->W[t][r][k] = {u(rng), u(rng)};
      }
    }
  }
}

// Verifies the next frame's echo spectrum that AdaptAll sums for three and four references: in
// the driver's order (Shift, EchoAll, Proc, AdaptAll), the Y that Proc filters with matches a
// double-precision sum of W X over every partition, for two and five microphones, the full and
// the alternating constraint (2 of 3 partitions), across a frame that does not adapt (no Shift,
// W kept), one that adapts without an update (the sums are then formed afresh), one whose Procs
// form Y without EchoAll, and one whose filters step again by the single-filter calls after
// AdaptAll.
TEST(AecAfilter, NextEchoSumMatchesFreshSum) {
  using cpx = std::complex<double>;
  const int S = 16, K = S + 1, T = 3;
  enum Frame { kAdapt, kIdle, kNoUpdate, kProcOnly, kSingle };
  const Frame frames[] = {kAdapt, kAdapt, kIdle, kAdapt, kNoUpdate, kAdapt, kProcOnly, kAdapt, kSingle, kAdapt, kAdapt};
  for (int M : {2, 5}) {
    for (int parts : {0, 2}) {
      for (int R : {3, 4}) {
        FilterRig rig(S, R, T, M);
        ASSERT_TRUE(rig.ok());
        rig.cfg.miu = 0.05f;
        rig.cfg.constrainParts = static_cast<uint16_t>(parts);
        std::mt19937 rng(91u + R);
        std::uniform_real_distribution<float> u(-1.f, 1.f);
        const int Q = R * (R + 1) / 2;
        for (int k = 0; k < K; k++) {
          for (int q = 0; q < Q; q++) rig.m->Rinv[q * K + k] = {u(rng), u(rng)};
          for (int t = 0; t <= T; t++)
            for (int r = 0; r < R; r++) rig.m->X[t][r][k] = {u(rng), u(rng)};
        }
        std::vector<float> x(S);
        int n = 0;
        for (Frame fr : frames) {
          const std::string at = " M " + std::to_string(M) + " R " + std::to_string(R) + " constrainParts " +
                                 std::to_string(parts) + " frame " + std::to_string(n++);
          for (float &v : x) v = 1000.f * u(rng);
          if (fr == kIdle) {
            for (aec_afilter *f : rig.f) {
              f->adapt = 0;
              AEC_AFILTER_Proc(f, x.data());
            }
            continue;
          }
          for (int r = 0; r < R; r++)
            for (int k = 0; k < K; k++) rig.m->X[T][r][k] = {u(rng), u(rng)};
          AEC_RMATRIX_Shift(rig.m);
          if (fr != kProcOnly) AEC_AFILTER_EchoAll(rig.f.data(), M);
          for (aec_afilter *f : rig.f) {
            f->adapt = 1;
            AEC_AFILTER_Proc(f, x.data());
            for (int k = 0; k < K; k++) f->E[k] = {u(rng), u(rng)};
          }
          for (int c = 0; c < M; c++)
            for (int k = 0; k < K; k++) {
              cpx y = 0;
              for (int t = 0; t < T; t++)
                for (int r = 0; r < R; r++) {
                  const kiss_fft_cpx w = rig.f[c]->W[t][r][k], v = rig.m->X[t][r][k];
                  y += cpx(w.r, w.i) * cpx(v.r, v.i);
                }
              // sums of T*R products of filters grown to a few units: a few ulps of their size
              ASSERT_NEAR(rig.f[c]->Y[k].r, y.real(), 2e-5 * (1.0 + std::abs(y))) << at << " mic " << c << " bin " << k;
              ASSERT_NEAR(rig.f[c]->Y[k].i, y.imag(), 2e-5 * (1.0 + std::abs(y))) << at << " mic " << c << " bin " << k;
            }
          if (fr == kAdapt || fr == kSingle) AEC_AFILTER_AdaptAll(rig.f.data(), M);
          if (fr == kSingle)
            for (aec_afilter *f : rig.f) {
              AEC_AFILTER_Update(f);
              AEC_AFILTER_Constrain(f);
            }
        }
      }
    }
  }
}

// Verifies the kept references' factor (RinvInterval 3): the inverse is recomputed on adapting
// frames 0, 3, 4 (the first after a reset) and 7 only, the scale is the trace of the regularised
// matrix of the last fresh frame over this frame's, and every partition of two microphones steps
// bit for bit as the factor formed afresh each frame from that stale inverse steps it with the
// error times the scale, for two to five references (five: the general path) with the
// alternating constraint.
TEST(AecAfilter, KeptFactorStepsAsTheStaleInverse) {
  const int S = 16, K = S + 1, T = 3, M = 2, F = 3;
  for (int R : {2, 3, 4, 5}) {
    FilterRig kept(S, R, T, M, 0, 1, F), plain(S, R, T, M);
    ASSERT_TRUE(kept.ok() && plain.ok());
    ASSERT_NE(kept.m->Z, nullptr);
    ASSERT_EQ(plain.m->Z, nullptr);
    const int Q = R * (R + 1) / 2;
    std::mt19937 rng(57u + R);
    std::uniform_real_distribution<float> u(-1.f, 1.f);
    std::normal_distribution<float> g(0.f, 3000.f);
    for (FilterRig *rig : {&kept, &plain}) {
      rig->cfg.miu = 0.05f;
      rig->cfg.constrainParts = 2;
    }
    std::vector<float> refs(R * S), P(K, 0.f);
    std::vector<kiss_fft_cpx> stale(Q * K);
    std::vector<float> traceFresh(K);
    int phase = 0;
    for (int frame = 0; frame < 9; frame++) {
      if (frame == 4) {
        AEC_RMATRIX_Reset(kept.m);
        AEC_RMATRIX_Reset(plain.m);
        phase = 0;
      }
      for (float &x : refs) x = g(rng);
      for (FilterRig *rig : {&kept, &plain}) {
        AEC_RMATRIX_Update(rig->m, refs.data());
        AEC_RMATRIX_Regularize(rig->m, P.data());
        AEC_RMATRIX_Shift(rig->m);
        AEC_RMATRIX_Inverse(rig->m);
        ASSERT_EQ(rig->m->invValid, 1) << "R " << R << " frame " << frame;
      }
      const bool fresh = phase == 0;
      phase = (phase + 1) % F;
      EXPECT_EQ(kept.m->invFresh, fresh ? 1 : 0) << "R " << R << " frame " << frame;
      if (fresh) std::memcpy(stale.data(), plain.m->Rinv, stale.size() * sizeof(kiss_fft_cpx));
      else std::memcpy(plain.m->Rinv, stale.data(), stale.size() * sizeof(kiss_fft_cpx));
      EXPECT_EQ(std::memcmp(kept.m->Rinv, stale.data(), stale.size() * sizeof(kiss_fft_cpx)), 0)
          << "R " << R << " frame " << frame;
      for (int k = 0; k < K; k++) {
        float trace = 0.f;  // the plain matrix is regularised on every frame
        for (int i = 0; i < R; i++) trace += plain.m->Rreg[plain.cfg.pairIndex[i * R + i] * K + k].r;
        if (fresh) traceFresh[k] = trace;
        ASSERT_GT(trace, 0.f);
        EXPECT_EQ(kept.m->scale[k], fresh ? 1.f : traceFresh[k] / trace) << "R " << R << " frame " << frame << " bin " << k;
      }
      for (int c = 0; c < M; c++)
        for (int k = 0; k < K; k++) {
          kept.f[c]->E[k] = plain.f[c]->E[k] = {u(rng), u(rng)};
          const float s = kept.m->scale[k];
          if (!fresh) plain.f[c]->E[k] = {s * plain.f[c]->E[k].r, s * plain.f[c]->E[k].i};
        }
      AEC_AFILTER_AdaptAll(kept.f.data(), M);
      AEC_AFILTER_AdaptAll(plain.f.data(), M);
      for (int c = 0; c < M; c++)
        for (int t = 0; t < T; t++)
          for (int r = 0; r < R; r++)
            EXPECT_EQ(std::memcmp(kept.f[c]->W[t][r], plain.f[c]->W[t][r], K * sizeof(kiss_fft_cpx)), 0)
                << "R " << R << " frame " << frame << " mic " << c << " partition " << t << " ref " << r;
    }
  }
}

// Verifies the step from the decorrelated reference history (RinvHistory) where the correlation
// estimate does not move: with the same fixed estimate written over every frame's (so the inverse
// and its diagonal are fixed too), two microphones' partitions step as the factors formed afresh
// each frame (the standard step) to float rounding (the kept factor is d_i Z_i, stepped times
// 1 / d_i), for two to four references, with the alternating constraint, across a reset, and with
// RinvInterval 3 as well, the factor kept from partition 0, 1 (RinvHistoryFrom 2) or the last
// (RinvHistoryFrom beyond taps); five references do not read the key. A frame whose inverse fails
// leaves the factor it would have kept zero.
TEST(AecAfilter, HistoryStepsAsTheFreshFactorUnderAFixedEstimate) {
  const int S = 16, K = S + 1, T = 3, M = 2;
  const struct {
    int R, interval, from, kept;  // kept: the slot that factor goes to
  } cases[] = {{2, 0, 0, 0}, {3, 0, 0, 0}, {4, 0, 0, 0}, {4, 3, 0, 0}, {2, 3, 0, 0},
               {3, 0, 2, 1},  {4, 3, 2, 1}, {2, 0, 9, 2}, {5, 0, 0, 0}};
  for (const auto &c : cases) {
    const int R = c.R, Q = R * (R + 1) / 2;
    FilterRig hist(S, R, T, M, 0, 1, c.interval, 1, c.from), plain(S, R, T, M);
    ASSERT_TRUE(hist.ok() && plain.ok());
    ASSERT_EQ(hist.m->history, R <= 4 ? 1 : 0) << "R " << R;
    ASSERT_EQ(hist.m->historyFrom, R <= 4 ? c.kept + 1 : 1) << "R " << R << " from " << c.from;
    if (R > 4) {
      EXPECT_EQ(hist.m->Z, nullptr);
      continue;
    }
    std::mt19937 rng(91u + R + c.interval);
    std::uniform_real_distribution<float> u(-1.f, 1.f);
    std::normal_distribution<float> g(0.f, 3000.f);
    for (FilterRig *rig : {&hist, &plain}) {
      rig->cfg.miu = 0.05f;
      rig->cfg.constrainParts = 2;
    }
    std::vector<float> refs(R * S), P(K, 0.f);
    std::vector<kiss_fft_cpx> fixed;
    for (int frame = 0; frame < 10; frame++) {
      if (frame == 6)
        for (FilterRig *rig : {&hist, &plain}) {
          AEC_RMATRIX_Reset(rig->m);
          for (aec_afilter *x : rig->f) AEC_AFILTER_Reset(x);
        }
      for (float &x : refs) x = g(rng);
      for (FilterRig *rig : {&hist, &plain}) {
        AEC_RMATRIX_Update(rig->m, refs.data());
        if (fixed.empty()) fixed.assign(rig->m->Rxx, rig->m->Rxx + Q * K);  // the first frame's estimate throughout
        std::memcpy(rig->m->Rxx, fixed.data(), fixed.size() * sizeof(kiss_fft_cpx));
        AEC_RMATRIX_Regularize(rig->m, P.data());
        AEC_RMATRIX_Shift(rig->m);
        AEC_RMATRIX_Inverse(rig->m);
        ASSERT_EQ(rig->m->invValid, 1) << "R " << R << " frame " << frame;
      }
      for (int m = 0; m < M; m++)
        for (int k = 0; k < K; k++) hist.f[m]->E[k] = plain.f[m]->E[k] = {u(rng), u(rng)};
      AEC_AFILTER_AdaptAll(hist.f.data(), M);
      AEC_AFILTER_AdaptAll(plain.f.data(), M);
      float peak = 0.f, diff = 0.f;
      for (int m = 0; m < M; m++)
        for (int t = 0; t < T; t++)
          for (int r = 0; r < R; r++)
            for (int k = 0; k < K; k++) {
              const kiss_fft_cpx a = hist.f[m]->W[t][r][k], b = plain.f[m]->W[t][r][k];
              peak = std::max(peak, std::abs(b.r) + std::abs(b.i));
              diff = std::max(diff, std::abs(a.r - b.r) + std::abs(a.i - b.i));
            }
      ASSERT_GT(peak, 0.f) << "R " << R << " frame " << frame;
      EXPECT_LE(diff, 1e-5f * peak) << "R " << R << " interval " << c.interval << " from " << c.from << " frame " << frame;
    }
    // A singular matrix in bin 0: the inverse fails, and the block that arrived gets no factor.
    AEC_RMATRIX_Update(hist.m, refs.data());
    AEC_RMATRIX_Regularize(hist.m, P.data());
    for (int q = 0; q < Q; q++) hist.m->Rreg[q * K] = {0.f, 0.f};
    hist.m->invPhase = 0;  // a fresh inverse with RinvInterval too
    hist.m->invFresh = 1;
    AEC_RMATRIX_Shift(hist.m);
    AEC_RMATRIX_Inverse(hist.m);
    ASSERT_EQ(hist.m->invValid, 0) << "R " << R;
    for (int r = 0; r < R; r++)
      for (int k = 0; k < K; k++)
        EXPECT_TRUE(hist.m->Z[c.kept][r][k].r == 0.f && hist.m->Z[c.kept][r][k].i == 0.f)
            << "R " << R << " from " << c.from << " ref " << r << " bin " << k;
  }
}

// Echo attenuation in dB over the last `tail` frames of a run in which the references are seeded
// white noise, reference r > 0 correlated with reference 0 by rho at a lag of 5 samples
// (r_r[n] = rho*r_0[n-5] + sqrt(1 - rho^2)*n_r[n], as a stereo loudspeaker pair would be, with a
// complex cross spectrum), the microphone is the sum of each reference through its own
// FIR echo path, and the frames follow the driver's order: matrix update, regularisation with
// channel 0's previous error power, shift, inversion, filter, update, constraint.
double runEchoCanceller(int S, int T, int R, int frames, int tail, unsigned seed, float rho,
                        const std::vector<std::vector<std::pair<int, float>>> &paths, int constrainParts = 0,
                        int rinvHistory = 0) {
  FilterRig rig(S, R, T, 1, 0, 1, 0, rinvHistory);
  if (!rig.ok()) return -1.0;
  rig.cfg.constrainParts = static_cast<uint16_t>(constrainParts);
  aec_rmatrix *m = rig.m;
  aec_afilter *f = rig.f[0];
  std::mt19937 rng(seed);
  std::normal_distribution<float> g(0.f, 3000.f);
  int maxDelay = 0;
  for (const auto &p : paths)
    for (const auto &tap : p) maxDelay = std::max(maxDelay, tap.first);
  std::vector<std::vector<float>> hist(R, std::vector<float>(maxDelay + S, 0.f));  // maxDelay >= 5
  std::vector<float> refs(R * S), mic(S);
  double Pd = 0.0, Pe = 0.0;
  for (int frame = 0; frame < frames; frame++) {
    const float own = std::sqrt(1.f - rho * rho);
    for (int r = 0; r < R; r++) {
      std::vector<float> &h = hist[r];
      std::copy(h.begin() + S, h.end(), h.begin());
      for (int n = 0; n < S; n++) {
        const float x = r == 0 ? g(rng) : rho * hist[0][maxDelay + n - 5] + own * g(rng);
        h[maxDelay + n] = refs[r * S + n] = x;
      }
    }
    for (int n = 0; n < S; n++) {
      float y = 0.f;
      for (int r = 0; r < R; r++)
        for (const auto &tap : paths[r]) y += tap.second * hist[r][maxDelay + n - tap.first];
      mic[n] = y;
    }
    if (frame == 1) rig.cfg.miu = 0.03f;  // the driver's step size from the second frame on
    AEC_RMATRIX_Update(m, refs.data());
    AEC_RMATRIX_Regularize(m, f->power + f->powerR * rig.cfg.fftSize);
    if (frame > 0) f->powerR ^= 1;
    AEC_RMATRIX_Shift(m);
    AEC_RMATRIX_Inverse(m);
    f->adapt = 1;
    AEC_AFILTER_Proc(f, mic.data());
    if (m->invValid) {
      AEC_AFILTER_Update(f);
      AEC_AFILTER_Constrain(f);
    }
    if (frame >= frames - tail)
      for (int n = 0; n < S; n++) {
        Pd += static_cast<double>(f->d[n]) * f->d[n];
        Pe += static_cast<double>(f->err[n]) * f->err[n];
      }
  }
  return 10.0 * std::log10(Pd / Pe);
}

// Verifies that one reference's filter converges on delayed white noise through a sparse echo
// path (delays up to 3.5 partitions) and removes the echo by more than 35 dB.
TEST(AecAfilter, ConvergesOnDelayedWhiteNoise) {
  const unsigned seed = 1234u;
  const double erle = runEchoCanceller(256, 4, 1, 300, 20, seed, 0.f, {{{37, 0.6f}, {300, -0.3f}, {900, 0.15f}}});
  EXPECT_GT(erle, 35.0) << "seed " << seed;
}

// Verifies the decorrelating update with two strongly correlated references (rho = 0.9), each
// through its own path: the filter removes the summed echo by more than 35 dB.
TEST(AecAfilter, ConvergesWithTwoReferences) {
  const unsigned seed = 99u;
  const double erle =
      runEchoCanceller(256, 4, 2, 300, 20, seed, 0.9f, {{{20, 0.5f}, {400, 0.2f}}, {{150, -0.4f}, {700, 0.1f}}});
  EXPECT_GT(erle, 35.0) << "seed " << seed;
}

// Verifies the alternating constraint against the full one on correlated stereo references
// (rho = 0.9) through 16 partitions of 128 samples (paths up to 1900 samples): after 1.2 s and
// after 4.8 s (tails of 10 frames), constraining 1, 2 or 4 of the 16 partitions per frame
// stays within 1 dB of its measured loss against the full constraint's attenuation. Taking the
// same partitions every frame instead of turns loses 3 to 4 dB at 1.2 s and 17 to 23 dB at
// 4.8 s. Printed for the record.
TEST(AecAfilter, AlternatingConstraintConvergesLikeTheFullOne) {
  const unsigned seed = 7u;
  const std::vector<std::vector<std::pair<int, float>>> paths = {{{20, 0.5f}, {400, 0.2f}, {1900, 0.05f}},
                                                                 {{150, -0.4f}, {700, 0.1f}, {1300, -0.05f}}};
  const int frames[2] = {150, 600};
  double full[2];
  for (int i = 0; i < 2; i++) full[i] = runEchoCanceller(128, 16, 2, frames[i], 10, seed, 0.9f, paths);
  struct {
    int parts;
    double withinDb[2];
  } cases[] = {{1, {2.0, 2.0}}, {2, {1.5, 1.5}}, {4, {1.0, 1.0}}};  // measured 1.1/1.0, 0.7/0.5, 0.3/0.1 dB
  for (const auto &c : cases)
    for (int i = 0; i < 2; i++) {
      const double erle = runEchoCanceller(128, 16, 2, frames[i], 10, seed, 0.9f, paths, c.parts);
      printf("[ erle     ] %d frames: full constraint %.1f dB, %d of 16 per frame %.1f dB\n", frames[i], full[i],
             c.parts, erle);
      EXPECT_GT(erle, full[i] - c.withinDb[i]) << c.parts << " partitions, " << frames[i] << " frames, seed " << seed;
    }
}

// Verifies that the step from the decorrelated reference history (RinvHistory) converges as the
// standard one on correlated references (rho = 0.9) through 16 partitions of 128 samples, two and
// four references, constraining 2 partitions per frame: after 1.2 s and 4.8 s (tails of 10
// frames) its attenuation stays within 1.5 dB of the standard step's (measured: two references
// +0.1 and 0.0 dB, four -1.1 and -0.3 dB). Printed for the record.
TEST(AecAfilter, HistoryStepConvergesLikeTheStandardOne) {
  const unsigned seed = 7u;
  const std::vector<std::vector<std::pair<int, float>>> paths = {{{20, 0.5f}, {400, 0.2f}, {1900, 0.05f}},
                                                                 {{150, -0.4f}, {700, 0.1f}, {1300, -0.05f}},
                                                                 {{60, 0.3f}, {900, -0.1f}},
                                                                 {{250, -0.2f}, {1100, 0.08f}}};
  for (int R : {2, 4}) {
    const std::vector<std::vector<std::pair<int, float>>> p(paths.begin(), paths.begin() + R);
    for (int frames : {150, 600}) {
      const double standard = runEchoCanceller(128, 16, R, frames, 10, seed, 0.9f, p, 2);
      const double history = runEchoCanceller(128, 16, R, frames, 10, seed, 0.9f, p, 2, 1);
      printf("[ erle     ] %d references, %d frames: standard step %.1f dB, history %.1f dB\n", R, frames, standard,
             history);
      EXPECT_GT(standard, 10.0) << R << " references, " << frames << " frames";
      EXPECT_GT(history, standard - 1.5) << R << " references, " << frames << " frames, seed " << seed;
    }
  }
}

// Verifies the reset: partitions, states, the microphone block and the slot indices back to 0,
// the power slots kept.
TEST(AecAfilter, ResetClearsTheModel) {
  const int S = 64;
  FilterRig rig(S, 1, 2);
  ASSERT_TRUE(rig.ok());
  aec_afilter *f = rig.f[0];
  for (int k = 0; k <= S; k++) f->W[1][0][k] = {1.f, -1.f};
  f->preState = 0.5f;
  f->deState = -0.5f;
  f->powerW = f->powerR = 1;
  f->frameCount = 9;
  f->d[3] = 1.f;
  f->power[2] = 4.f;
  AEC_AFILTER_Reset(f);
  for (int k = 0; k <= S; k++) EXPECT_TRUE(f->W[1][0][k].r == 0.f && f->W[1][0][k].i == 0.f);
  EXPECT_EQ(f->preState, 0.f);
  EXPECT_EQ(f->deState, 0.f);
  EXPECT_EQ(f->powerW, 0);
  EXPECT_EQ(f->powerR, 0);
  EXPECT_EQ(f->frameCount, 0);
  EXPECT_EQ(f->d[3], 0.f);
  EXPECT_EQ(f->power[2], 4.f);
}

// Verifies that creation takes exactly the declared sizes, that a short region fails with the
// banner of its step, and that a missing correlation matrix is refused.
TEST(AecAfilter, CreationUsesDeclaredSizesAndRefusesBadArguments) {
  aec_cfg cfg{};
  aecCfgDefaultInit(&cfg);
  cfg.refChan = 2;
  cfg.taps = 3;
  aecCfgSizeDerive(&cfg);
  aec_rmatrix dummy{};
  const uint32_t L = AEC_AFILTER_LocMemSizeGet(&cfg), H = AEC_AFILTER_ShareMemSizeGet(&cfg);
  const struct {
    const char *name;
    int32_t localSlack, shareSlack;
    const char *banner;  // null: creation succeeds
  } cases[] = {
      {"exact", 0, 0, nullptr},
      {"gradient pointers", -8, 0, "AEC_AFILTER_New() 636"},
      {"bin vector", 0, -8, "AEC_AFILTER_New() 644"},
  };
  for (const auto &c : cases) {
    std::vector<double> local((L + c.localSlack) / 8 + 1), share((H + c.shareSlack) / 8 + 1);
    aec_mem_locator loc{reinterpret_cast<uint8_t *>(share.data()), 0, H + c.shareSlack,
                        reinterpret_cast<uint8_t *>(local.data()), 0, L + c.localSlack};
    testing::internal::CaptureStdout();
    aec_afilter *f = AEC_AFILTER_New(0, &cfg, &dummy, &loc);
    const std::string log = testing::internal::GetCapturedStdout();
    if (c.banner == nullptr) {
      ASSERT_NE(f, nullptr);
      EXPECT_EQ(loc.locOffset, L);
      EXPECT_EQ(loc.shOffset, H);
      EXPECT_EQ(f->err, f->errBlock + cfg.frameShift);
      EXPECT_EQ(log, "");
    } else {
      EXPECT_EQ(f, nullptr) << c.name;
      EXPECT_NE(log.find(c.banner), std::string::npos) << c.name << ": " << log;
      EXPECT_NE(log.find("AEC_AFILTER_New [650] fail\r\n"), std::string::npos) << c.name << ": " << log;
    }
  }
  std::vector<double> local(L / 8 + 1), share(H / 8 + 1);
  aec_mem_locator loc{reinterpret_cast<uint8_t *>(share.data()), 0, H, reinterpret_cast<uint8_t *>(local.data()), 0, L};
  testing::internal::CaptureStdout();
  EXPECT_EQ(AEC_AFILTER_New(0, &cfg, nullptr, &loc), nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "AEC_AFILTER_New [558] params error\r\n");
  EXPECT_EQ(loc.locOffset, 0u);
}

}  // namespace
