// The labelled scene corpus and its scorer: files round trip, and the figures of outputs whose
// answers are known by construction (the microphone itself, the clean near end, scaled and
// delayed copies, a canceller that converges or recovers at a known time).
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <string>
#include <vector>

#include "scene_corpus.h"
#include "scene_eval.h"
#include "test_temp_dir.h"

namespace {

scene_params params(int kind) {
  scene_params p = scene_corpus_params(5, 0, kind);
  p.farDbfs = -20;
  p.nearDbfs = -26;
  p.echoDb = -4;
  p.snrDb = 45;
  return p;
}

std::vector<std::vector<float>> scaled(const std::vector<float> &x, double g, int lag = 0) {
  std::vector<float> y(x.size(), 0.0f);
  for (size_t i = 0; i + lag < x.size(); i++) y[i + lag] = static_cast<float>(g * x[i]);
  return {y};
}

eval_figures eval(const labelled_scene &s, const std::vector<std::vector<float>> &out, int delay = -1) {
  std::vector<eval_figures> r;
  std::string err;
  EXPECT_TRUE(scene_eval(s, out, delay, &r, &err)) << err;
  return r.empty() ? eval_figures{} : r[0];
}

// Verifies that a scene written to its three files reads back sample for sample with its labels
// and parameters, two microphones and two references included, and that a corpus draws the
// kinds in turn and the same scene from the same seed.
TEST(SceneCorpus, FilesRoundTrip) {
  const std::string dir = test_temp_dir();
  scene_params p = params(SCENE_DOUBLE_TALK);
  p.mics = 2;
  p.refs = 2;
  labelled_scene s = scene_corpus_make(p);
  s.name = "two";
  std::string err;
  ASSERT_TRUE(scene_corpus_write(s, dir, &err)) << err;
  labelled_scene r;
  ASSERT_TRUE(scene_corpus_read(dir + "/two.wav", &r, &err)) << err;
  EXPECT_EQ(r.name, "two");
  EXPECT_EQ(r.p.kind, SCENE_DOUBLE_TALK);
  EXPECT_EQ(r.p.seed, p.seed);
  EXPECT_NEAR(r.p.delayMs, p.delayMs, 0.01);
  ASSERT_EQ(r.mic.size(), 2u);
  ASSERT_EQ(r.ref.size(), 2u);
  EXPECT_EQ(r.mic, s.mic);  // on the 16-bit grid already
  EXPECT_EQ(r.ref, s.ref);
  EXPECT_EQ(r.echo, s.echo);  // float truth
  EXPECT_EQ(r.near, s.near);
  ASSERT_EQ(r.segments.size(), s.segments.size());
  for (size_t i = 0; i < s.segments.size(); i++) {
    EXPECT_NEAR(r.segments[i].from, s.segments[i].from, 1e-9);
    EXPECT_EQ(r.segments[i].label, s.segments[i].label);
  }
  for (int i = 0; i < 2 * SCENE_KINDS; i++) EXPECT_EQ(scene_corpus_params(9, i).kind, i % SCENE_KINDS);
  EXPECT_EQ(scene_corpus_make(scene_corpus_params(9, 3)).mic, scene_corpus_make(scene_corpus_params(9, 3)).mic);
  EXPECT_NE(scene_corpus_params(9, 3).seed, scene_corpus_params(10, 3).seed);
  EXPECT_FALSE(scene_corpus_read(dir + "/none.scene", &r, &err));
}

// Magnitude-squared coherence |Sxy|^2 / (Sxx Syy) of x and y over [from, to) seconds, Welch's
// average of 512-sample blocks (plain DFT, rectangular window) at the bins of 250-3000 Hz, the
// bins weighted by the power of x: 1 for linear transforms of one signal, near 0 for unrelated
// ones.
double coherence(const std::vector<float> &x, const std::vector<float> &y, double from, double to) {
  const int B = 512;
  double num = 0, den = 0;
  for (int k = 8; k <= 96; k += 4) {
    std::complex<double> Sxy = 0;
    double Sxx = 0, Syy = 0;
    for (size_t at = static_cast<size_t>(from * 16000); at + B <= static_cast<size_t>(to * 16000); at += B) {
      std::complex<double> X = 0, Y = 0;
      for (int n = 0; n < B; n++) {
        const std::complex<double> w = std::polar(1.0, -2 * M_PI * k * n / B);
        X += static_cast<double>(x[at + n]) * w;
        Y += static_cast<double>(y[at + n]) * w;
      }
      Sxy += X * std::conj(Y);
      Sxx += std::norm(X);
      Syy += std::norm(Y);
    }
    if (Sxx > 0 && Syy > 0) {
      num += std::norm(Sxy) / Syy;
      den += Sxx;
    }
  }
  return den > 0 ? num / den : 0;
}

// Verifies how two references relate in each stereo mode, before and after a mix change: one
// talker per loudspeaker is incoherent, a panned programme (speech or music) fully coherent
// (linear transforms of one signal); the talkers' mix change makes each loudspeaker carry the
// other talker too, a panned mix stays coherent through a new pan. A pan's delay of up to 1 ms
// (16 samples) costs the 512-sample blocks up to (1 - 16/512)^2 = 0.94 of their coherence.
TEST(SceneCorpus, StereoModesAndMixChange) {
  struct stereo_case {
    int stereo;
    double before[2], after[2];  // coherence bounds [low, high] over 1-5 s and 7-11 s
  } cases[] = {
      {SCENE_STEREO_TALKERS, {0.0, 0.3}, {0.5, 1.0}},
      {SCENE_STEREO_PANNED_SPEECH, {0.9, 1.0}, {0.9, 1.0}},
      {SCENE_STEREO_PANNED_MUSIC, {0.9, 1.0}, {0.9, 1.0}},
  };
  const std::string dir = test_temp_dir();
  for (const stereo_case &c : cases) {
    scene_params p = params(SCENE_MIX_CHANGE);
    p.refs = 2;
    p.stereo = c.stereo;
    labelled_scene s = scene_corpus_make(p);
    const char *mode = scene_stereo_name(c.stereo);
    EXPECT_EQ(s.changeS, 6.0) << mode;
    const double before = coherence(s.ref[0], s.ref[1], 1, 5), after = coherence(s.ref[0], s.ref[1], 7, 11);
    printf("[ stereo   ] %s: coherence %.3f before the change, %.3f after\n", mode, before, after);
    EXPECT_GE(before, c.before[0]) << mode;
    EXPECT_LE(before, c.before[1]) << mode;
    EXPECT_GE(after, c.after[0]) << mode;
    EXPECT_LE(after, c.after[1]) << mode;
    s.name = "stereo";
    std::string err;
    ASSERT_TRUE(scene_corpus_write(s, dir, &err)) << err;
    labelled_scene r;
    ASSERT_TRUE(scene_corpus_read(dir + "/stereo.scene", &r, &err)) << err;
    EXPECT_EQ(r.p.stereo, c.stereo) << mode;
    EXPECT_EQ(r.p.kind, SCENE_MIX_CHANGE) << mode;
  }
  EXPECT_EQ(scene_kind_parse("mix-change"), SCENE_MIX_CHANGE);
  EXPECT_EQ(scene_stereo_parse("panned-music"), SCENE_STEREO_PANNED_MUSIC);
  EXPECT_EQ(scene_stereo_parse("mono"), -1);
}

// Verifies the figures of outputs with known answers on a double-talk scene: the microphone
// itself (no ERLE, no loss), the clean near end (no echo left: ERLE at the cap, no loss,
// segmental SNR at its ceiling), the microphone at half amplitude (6.02 dB of ERLE and of loss,
// the projection gain being exact), and the same 100 samples late, whose lag is found.
TEST(SceneEval, KnownOutputsGiveKnownFigures) {
  const labelled_scene s = scene_corpus_make(params(SCENE_DOUBLE_TALK));
  const eval_figures same = eval(s, {s.mic[0]});
  EXPECT_EQ(same.delay, 0);
  EXPECT_GT(same.erleWindows, 20);
  EXPECT_NEAR(same.erleDb, 0, 1e-6);
  EXPECT_NEAR(same.nearLossDb, 0, 0.01);  // noise and echo do not correlate with the near end
  EXPECT_NEAR(same.doubleLossDb, 0, 0.1);
  EXPECT_LT(same.segSnrDb, 40);  // the echo of the double-talk frames
  EXPECT_TRUE(std::isnan(same.changeEarlyDb));

  const eval_figures clean = eval(s, {s.near[0]}, 0);
  EXPECT_GT(clean.erleDb, 79);
  EXPECT_NEAR(clean.nearLossDb, 0, 1e-6);
  EXPECT_NEAR(clean.segSnrDb, 50, 1e-6);

  const eval_figures half = eval(s, scaled(s.mic[0], 0.5, 100));
  EXPECT_EQ(half.delay, 100);
  EXPECT_NEAR(half.erleDb, 6.02, 0.01);
  EXPECT_NEAR(half.nearLossDb, 6.02, 0.02);
  EXPECT_NEAR(half.doubleLossDb, 6.02, 0.1);
  std::string err;
  std::vector<eval_figures> r;
  EXPECT_FALSE(scene_eval(s, {}, 0, &r, &err));
}

// Verifies convergence and recovery times: an output that removes nothing until 1.5 s after the
// far end starts and 30 dB from then converges at 1.5 s (to the 100 ms window); after a path
// change, an output back to the microphone for 1 s and at 30 dB from then scores between 0 and
// 30 dB in the first 2 s and 30 dB in the next 3 s.
TEST(SceneEval, ConvergenceAndRecoveryTimes) {
  const labelled_scene cold = scene_corpus_make(params(SCENE_COLD_START));
  const double start = cold.segments[1].from;  // the far end starts
  std::vector<float> out = cold.mic[0];
  for (size_t i = 0; i < out.size(); i++)
    if (i >= (start + 1.5) * cold.fs) out[i] *= 0.0316228f;  // -30 dB
  const eval_figures f = eval(cold, {out}, 0);
  EXPECT_GE(f.convergeS, 1.4);
  EXPECT_LE(f.convergeS, 1.6);

  const labelled_scene ch = scene_corpus_make(params(SCENE_PATH_CHANGE));
  ASSERT_GT(ch.changeS, 0);
  std::vector<float> rec = ch.mic[0];
  for (size_t i = 0; i < rec.size(); i++)
    if (i < ch.changeS * ch.fs || i >= (ch.changeS + 1) * ch.fs) rec[i] *= 0.0316228f;
  const eval_figures g = eval(ch, {rec}, 0);
  EXPECT_GT(g.changeEarlyDb, -0.1);
  EXPECT_LT(g.changeEarlyDb, 30.1);
  EXPECT_NEAR(g.changeLateDb, 30, 0.01);
  EXPECT_NEAR(g.convergeS, 0, 1e-9);
}

}  // namespace
