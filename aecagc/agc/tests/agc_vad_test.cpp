// Tests of the DNN voice activity detector: weight loading and its error codes, the mel
// filterbank and the log mel features against a plain double-precision reference, the context
// stack, and the network with its softmax.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "agc/agc_cfg.h"
#include "agc/agc_vad.h"
#include "agc_fixture.h"
#include "test_temp_dir.h"

namespace {

const uint32_t kF = 160;  // 10 ms at 16 kHz, N = 512, K = 257

// One detector at the defaults (m 16, preemph 0.97, mel axis 0 .. 8000 Hz) in its own memory.
struct Vad {
  std::vector<uint64_t> mem;
  float *hamming = agcHammingNew(2 * kF);
  AgcFft *fft = agcFftNew(512);
  AgcVad *v = nullptr;
  explicit Vad(const std::string &path, int32_t m = 16, int32_t ctx = 3, bool weights = true) {
    mem.assign(VAD_MemSizeGet(kF, m, ctx) / 8 + 1, 0);
    void *cur = mem.data();
    v = weights ? VAD_New(kF, 16000, m, ctx, 0, 0.97f, 0.0f, 8000.0f, path.c_str(), hamming, fft, &cur)
                : VAD_FeatureNew(kF, 16000, m, ctx, 0, 0.97f, 0.0f, 8000.0f, hamming, fft, &cur);
    if (v != nullptr) {
      EXPECT_EQ(static_cast<char *>(cur), reinterpret_cast<char *>(mem.data()) + VAD_MemSizeGet(kF, m, ctx));
    }
  }
  ~Vad() {
    VAD_Delete(v);
    agcFftDelete(fft);
    free(hamming);
  }
};

std::vector<float> randomVec(size_t n, float scale, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> g(0.0f, scale);
  std::vector<float> x(n);
  for (float &v : x) v = g(rng);
  return x;
}

// A frame of a 440 Hz sine of amplitude 0.1 with a little noise, phase continuous over frames.
std::vector<float> toneFrame(int frame) {
  std::vector<float> x = randomVec(kF, 0.001f, 100 + frame);
  for (uint32_t i = 0; i < kF; i++) x[i] += 0.1f * static_cast<float>(std::sin(2 * M_PI * 440.0 * (frame * kF + i) / 16000.0));
  return x;
}

// Reference filterbank in double: triangles between m + 2 mel-spaced edges over 0 .. 8000 Hz.
std::vector<double> refFilterbank(int m, int K) {
  auto mel = [](double f) { return 1127.0 * std::log(1.0 + f / 700.0); };
  const double lo = mel(0.0), hi = mel(8000.0);
  std::vector<double> e(m + 2), H(static_cast<size_t>(m) * K, 0.0);
  for (int i = 0; i < m + 2; i++) e[i] = 700.0 * std::exp((lo + i * (hi - lo) / (m + 1)) / 1127.0) - 700.0;
  for (int f = 0; f < m; f++)
    for (int j = 0; j < K; j++) {
      const double b = 8000.0 * j / (K - 1);
      if (b >= e[f] && b <= e[f + 1]) H[f * K + j] = (b - e[f]) / (e[f + 1] - e[f]);
      if (b >= e[f + 1] && b <= e[f + 2]) H[f * K + j] = (e[f + 2] - b) / (e[f + 2] - e[f + 1]);
    }
  return H;
}

// Reference log mel energies of a 2F block: x 32767, mean removed, pre-emphasis, Hamming, DFT.
std::vector<double> refLogMel(const std::vector<float> &block, int m) {
  const int L = static_cast<int>(block.size()), N = 512, K = N / 2 + 1;
  std::vector<double> w(L);
  double mean = 0;
  for (int i = 0; i < L; i++) mean += 32767.0 * block[i] / L;
  for (int i = 0; i < L; i++) w[i] = 32767.0 * block[i] - mean;
  for (int i = L - 1; i > 0; i--) w[i] -= 0.97 * w[i - 1];
  w[0] *= 1 - 0.97;
  for (int i = 0; i < L; i++) w[i] *= 0.54 - 0.46 * std::cos(2 * M_PI * i / (L - 1));
  const std::vector<double> H = refFilterbank(m, K);
  std::vector<double> E(m, 0.0);
  for (int k = 0; k < K; k++) {
    double re = 0, im = 0;
    for (int n = 0; n < L; n++) {
      re += w[n] * std::cos(2 * M_PI * k * n / N);
      im -= w[n] * std::sin(2 * M_PI * k * n / N);
    }
    for (int f = 0; f < m; f++) E[f] += H[f * K + k] * (re * re + im * im);
  }
  for (double &v : E) v = std::log(v + 1e-10);
  return E;
}

double sigmoid(double a) { return 1.0 / (1.0 + std::exp(-a)); }

}  // namespace

// Verifies the entry sizes at the defaults and that a full set of entries loads.
TEST(AgcVad, DefaultWidthAndEntrySizes) {
  const std::vector<rbin_entry> e = agc_weight_entries(112, 0.0f, 0.0f);
  const size_t sizes[] = {14336, 4096, 256, 128, 128, 8, 448, 448};
  for (size_t i = 0; i < e.size(); i++) EXPECT_EQ(e[i].data.size(), sizes[i]) << e[i].name;
  Vad d(agc_archive("", e));
  ASSERT_NE(d.v, nullptr);
  EXPECT_EQ(d.v->D, 112u);
  EXPECT_EQ(d.v->K, 257u);
  EXPECT_EQ(d.v->prob, 0.0f);
}

// Verifies the loader's result codes and messages, and that it complements an entry stored
// inverted back to its plain bytes.
TEST(AgcVad, LoaderCodesAndMessages) {
  const std::string dir = test_temp_dir();
  const std::string arch = dir + "/w.bin";
  ASSERT_TRUE(rbin_write_file(arch, {{"./a.bin", agc_float_bytes({1.5f, -2.0f})}, {"./b.r", "\x01\x02\x03\x04"}}));
  // Directory entry of 8 bytes at offset 20 in a file that ends after 4 of them.
  const std::string cut = dir + "/cut.bin";
  ASSERT_TRUE(test_write_file(cut, rbin_le32(1) + rbin_le32(4) + std::string("\xd1\xd0\x9e\xd1", 4) +
                                       rbin_le32(20) + rbin_le32(8) + std::string(4, 'x')));
  float buf[2] = {0, 0};
  struct Case {
    const char *name;
    std::string path;
    const char *entry;
    int32_t len;
    int code;
    std::string message;
  } cases[] = {
      {"loads", arch, "./a.bin", 8, 0, ""},
      {"no archive", dir + "/none.bin", "./a.bin", 8, -1, "read failed\n"},
      {"missing entry", arch, "./c.bin", 8, -2, "./c.bin not found " + arch + "\n"},
      {"wrong length", arch, "./a.bin", 12, -3, "./a.bin data len error 8 12\n"},
      {"short read", cut, "./a.", 8, -4, "vadParamBinDataLoad read file ./a. fail 4 8\r\n"},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    testing::internal::CaptureStdout();
    EXPECT_EQ(vadParamBinDataLoad(buf, k.len, k.entry, k.path.c_str()), k.code);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), k.message);
  }
  vadParamBinDataLoad(buf, 8, "./a.bin", arch.c_str());
  EXPECT_EQ(buf[0], 1.5f);
  EXPECT_EQ(buf[1], -2.0f);
  unsigned char inv[4] = {0, 0, 0, 0};
  ASSERT_EQ(vadParamBinDataLoad(inv, 4, "./b.r", arch.c_str()), 0);
  EXPECT_EQ(inv[0], 1);
  EXPECT_EQ(inv[3], 4);
}

// Verifies that a missing or wrong-sized weight or bias entry fails creation with its message,
// while a missing normalisation vector does not.
TEST(AgcVad, CreationNeedsEveryWeightEntry) {
  struct Case {
    const char *name;
    size_t index;
    bool drop;
    bool created;
    const char *message;
  } cases[] = {
      {"w0 four bytes short", 0, false, false, "./DNN_w0.bin data len error 14332 14336\nload DNN W fail\r\n"},
      {"w2 missing", 2, true, false, "load DNN W fail\r\n"},
      {"b1 missing", 4, true, false, "load DNN B fail\r\n"},
      {"Bias missing", 6, true, true, "./Bias.bin not found"},
      {"Vars missing", 7, true, true, "./Vars.bin not found"},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    std::vector<rbin_entry> e = agc_weight_entries(112, 0.0f, 0.0f);
    if (k.drop) e.erase(e.begin() + k.index);
    else e[k.index].data.resize(e[k.index].data.size() - 4);
    const std::string path = agc_archive("", e);
    testing::internal::CaptureStdout();
    Vad d(path);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(d.v != nullptr, k.created);
    EXPECT_NE(out.find(k.message), std::string::npos) << out;
  }
}

// Verifies the filterbank against the double-precision triangles (float edges: 1e-4).
TEST(AgcVad, MelFilterbankMatchesReference) {
  Vad d("", 16, 3, false);
  ASSERT_NE(d.v, nullptr);
  const std::vector<double> H = refFilterbank(16, 257);
  for (size_t i = 0; i < H.size(); i++) ASSERT_NEAR(d.v->H[i], H[i], 1e-4) << i;
  // Each band peaks at 1 somewhere near its centre.
  for (int f = 0; f < 16; f++) {
    float peak = 0;
    for (int k = 0; k < 257; k++) peak = std::max(peak, d.v->H[f * 257 + k]);
    EXPECT_GT(peak, 0.5f) << f;
  }
}

// Verifies the log mel energies of consecutive frames against the reference (1e-3 in ln, about
// 0.1 % of the band energy, is float rounding through the transform) and the context stack:
// current frame last, older frames before it, zeros before the first frames.
TEST(AgcVad, LogMelFeaturesAndContextStack) {
  Vad d("", 16, 1, false);  // D = 48: three frames of 16 bands
  ASSERT_NE(d.v, nullptr);
  ASSERT_EQ(d.v->D, 48u);
  std::vector<float> prev(kF, 0.0f);
  std::vector<std::vector<float>> E;
  for (int n = 0; n < 3; n++) {
    const std::vector<float> x = toneFrame(n);
    VAD_FeatureProc(d.v, x.data());
    std::vector<float> block(prev);
    block.insert(block.end(), x.begin(), x.end());
    const std::vector<double> ref = refLogMel(block, 16);
    for (int f = 0; f < 16; f++) EXPECT_NEAR(d.v->E[f], ref[f], 1e-3) << "frame " << n << " band " << f;
    E.emplace_back(d.v->E, d.v->E + 16);
    prev = x;
    if (n == 0) {
      for (int i = 0; i < 32; i++) EXPECT_EQ(d.v->stack[i], 0.0f) << i;
    }
  }
  for (int f = 0; f < 16; f++) {
    EXPECT_EQ(d.v->stack[f], E[0][f]);
    EXPECT_EQ(d.v->stack[16 + f], E[1][f]);
    EXPECT_EQ(d.v->stack[32 + f], E[2][f]);
  }
  // Reset empties the sample block only; the stack carries on.
  VAD_Reset(d.v);
  for (uint32_t i = 0; i < 2 * kF; i++) ASSERT_EQ(d.v->block[i], 0.0f);
  EXPECT_EQ(d.v->stack[32], E[2][0]);
}

// Verifies that each band summed over its run of non-zero filter weights gives exactly the
// full row's float sum in bin order: the skipped terms are zeros.
TEST(AgcVad, BandRunsGiveTheFullRowSums) {
  for (int m : {16, 40}) {
    Vad d("", m, 0, false);
    ASSERT_NE(d.v, nullptr);
    for (int n = 0; n < 3; n++) {
      VAD_FeatureProc(d.v, toneFrame(n).data());
      for (int f = 0; f < m; f++) {
        float E = 0.0f;
        for (int k = 0; k < 257; k++) E += d.v->H[f * 257 + k] * d.v->power[k];
        ASSERT_EQ(d.v->E[f], static_cast<float>(std::log(static_cast<double>(E + 1e-10f)))) << "m " << m << " band " << f;
      }
    }
  }
}

// Verifies the block's mean removal against the float sum of the whole block in sample order,
// bit for bit, over frames and across a reset: work[i] = 32767 block[i] - sum / 2F.
TEST(AgcVad, MeanIsTheInOrderBlockSum) {
  Vad d("", 16, 0, false);
  ASSERT_NE(d.v, nullptr);
  for (int n = 0; n < 5; n++) {
    if (n == 3) VAD_Reset(d.v);
    VAD_FeatureProc(d.v, randomVec(kF, 0.2f, 40 + n).data());
    float sum = 0.0f;
    for (uint32_t i = 0; i < 2 * kF; i++) sum += d.v->block[i] * 32767.0f;
    const float mean = sum / static_cast<float>(2 * kF);
    for (uint32_t i = 0; i < 2 * kF; i++) ASSERT_EQ(d.v->work[i], d.v->block[i] * 32767.0f - mean) << "frame " << n << " sample " << i;
  }
}

// Verifies that with vadContext 0 the stack is just the current frame.
TEST(AgcVad, ZeroContextStacksOneFrame) {
  Vad d("", 8, 0, false);
  ASSERT_NE(d.v, nullptr);
  EXPECT_EQ(d.v->D, 8u);
  const std::vector<float> x = toneFrame(0);
  VAD_FeatureProc(d.v, x.data());
  for (int f = 0; f < 8; f++) EXPECT_EQ(d.v->stack[f], d.v->E[f]);
}

// Verifies the network and softmax against a double-precision reference on random weights,
// normalisation and features (1e-5: float sums of 112 terms), and equal outputs giving 0.5.
TEST(AgcVad, NetworkMatchesReference) {
  const int D = 112;
  const std::vector<float> W0 = randomVec(32 * D, 0.1f, 1), W1 = randomVec(1024, 0.3f, 2), W2 = randomVec(64, 1.0f, 3);
  const std::vector<float> b0 = randomVec(32, 0.5f, 4), b1 = randomVec(32, 0.5f, 5), b2 = randomVec(2, 0.5f, 6);
  const std::vector<float> off = randomVec(D, 1.0f, 7), sc = randomVec(D, 0.2f, 8), st = randomVec(D, 3.0f, 9);
  const std::string path = agc_archive("", agc_weight_entries_of({W0, W1, W2, b0, b1, b2, off, sc}));
  Vad d(path);
  ASSERT_NE(d.v, nullptr);
  d.v->featureBiasAmp = 2;
  std::copy(st.begin(), st.end(), d.v->stack);
  VAD_NetProc(d.v);
  std::vector<double> x(D), h1(32), h2(32);
  for (int i = 0; i < D; i++) x[i] = sc[i] * (st[i] + off[i] + 2.0);
  for (int j = 0; j < 32; j++) {
    double a = b0[j];
    for (int i = 0; i < D; i++) a += W0[j * D + i] * x[i];
    h1[j] = sigmoid(a);
  }
  for (int j = 0; j < 32; j++) {
    double a = b1[j];
    for (int i = 0; i < 32; i++) a += W1[j * 32 + i] * h1[i];
    h2[j] = sigmoid(a);
  }
  double o0 = b2[0], o1 = b2[1];
  for (int i = 0; i < 32; i++) {
    o0 += W2[i] * h2[i];
    o1 += W2[32 + i] * h2[i];
  }
  EXPECT_NEAR(d.v->prob, 1.0 / (1.0 + std::exp(o0 - o1)), 1e-5);

  // Zero weights and equal output biases: o0 = o1, probability exactly one half.
  Vad z(agc_archive("", agc_weight_entries(D, 0.75f, 0.75f)));
  ASSERT_NE(z.v, nullptr);
  VAD_Proc(z.v, toneFrame(0).data());
  EXPECT_EQ(z.v->prob, 0.5f);
}

// Verifies that both hidden layers equal the float sums taken in input order from the bias,
// bit for bit, for an input width that is a multiple of four and one that is not (m 5: D 15).
TEST(AgcVad, HiddenLayersSumInInputOrder) {
  for (int m : {16, 5}) {
    const int D = m * 7;
    const std::vector<float> W0 = randomVec(32 * D, 0.1f, 21), W1 = randomVec(1024, 0.3f, 22), W2 = randomVec(64, 1.0f, 23);
    const std::vector<float> b0 = randomVec(32, 0.5f, 24), b1 = randomVec(32, 0.5f, 25), b2 = randomVec(2, 0.5f, 26);
    const std::vector<float> off = randomVec(D, 1.0f, 27), sc = randomVec(D, 0.2f, 28), st = randomVec(D, 3.0f, 29);
    Vad d(agc_archive("", agc_weight_entries_of({W0, W1, W2, b0, b1, b2, off, sc})), m, 3);
    ASSERT_NE(d.v, nullptr);
    std::copy(st.begin(), st.end(), d.v->stack);
    VAD_NetProc(d.v);
    auto layer = [](const std::vector<float> &W, const std::vector<float> &b, const float *x, int n, float *y) {
      for (int j = 0; j < 32; j++) {
        float a = b[j];
        for (int i = 0; i < n; i++) a += W[j * n + i] * x[i];
        y[j] = static_cast<float>(1.0 / (1.0 + std::exp(-static_cast<double>(a))));
      }
    };
    std::vector<float> h1(32), h2(32);
    layer(W0, b0, d.v->x, D, h1.data());
    layer(W1, b1, h1.data(), 32, h2.data());
    for (int j = 0; j < 32; j++) {
      ASSERT_EQ(d.v->h1[j], h1[j]) << "D " << D << " unit " << j;
      ASSERT_EQ(d.v->h2[j], h2[j]) << "D " << D << " unit " << j;
    }
  }
}

// Verifies that without "./Vars.bin" every network input is 0, so the probability is the same
// constant for any input: the network's response to a zero input vector.
TEST(AgcVad, MissingScaleVectorGivesConstantProbability) {
  const int D = 112;
  // the first seven entries: no scale vector
  const std::vector<rbin_entry> e = agc_weight_entries_of({randomVec(32 * D, 0.1f, 11), randomVec(1024, 0.3f, 12),
                                                           randomVec(64, 1.0f, 13), randomVec(32, 0.5f, 14),
                                                           randomVec(32, 0.5f, 15), {0.3f, -0.2f}, randomVec(D, 1.0f, 16)});
  testing::internal::CaptureStdout();
  Vad d(agc_archive("", e));
  testing::internal::GetCapturedStdout();
  ASSERT_NE(d.v, nullptr);
  VAD_Proc(d.v, toneFrame(0).data());
  const float p0 = d.v->prob;
  EXPECT_GT(p0, 0.0f);
  EXPECT_LT(p0, 1.0f);
  const std::vector<float> loud = randomVec(kF, 0.3f, 17);
  for (int n = 0; n < 4; n++) {
    VAD_Proc(d.v, loud.data());
    EXPECT_EQ(d.v->prob, p0) << n;
  }
}
