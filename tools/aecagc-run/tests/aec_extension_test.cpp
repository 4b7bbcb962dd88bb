// Echo canceller extensions and the default archive, scored on labelled scenes: each scene runs
// through the offline runner in this process with archives made from the default text, and its
// aec stream is scored (scene_eval.h).
#include <gtest/gtest.h>
#include <stdio.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "aecagc_run.h"
#include "rbin_writer.h"
#include "scene_corpus.h"
#include "scene_eval.h"
#include "test_temp_dir.h"

namespace {

const char kAgc[] = AECAGC_TEST_AGC_ARCHIVE;
const char kAecText[] = AECAGC_TEST_AEC_TEXT;

std::string defaultText() {
  std::ifstream in(kAecText);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The default text with each "key = value;" of `lines` set: in place where the text has the
// key, else first in its block "config".
std::string withKeys(const std::string &lines) {
  std::string t = defaultText();
  std::istringstream in(lines);
  std::string key, eq, value;
  while (in >> key >> eq >> value) {
    const size_t at = t.find("\n    " + key + " = ");
    if (at != std::string::npos) {
      const size_t from = t.find("= ", at) + 2, to = t.find('\n', from);
      t.replace(from, to - from, value);
    } else {
      const size_t c = t.find("config = {\n");
      if (c != std::string::npos) t.insert(c + 11, "    " + key + " = " + value + "\n");
    }
  }
  return t;
}

// The text t without the line of each key of `keys` (space-separated): their built-in values.
std::string withoutKeys(std::string t, const std::string &keys) {
  std::istringstream in(keys);
  std::string key;
  while (in >> key) {
    const size_t at = t.find("\n    " + key + " = ");
    if (at != std::string::npos) t.erase(at, t.find('\n', at + 1) - at);
  }
  return t;
}

// The text t without the start-up share of the far-end-only decision, which gates the first
// seconds of far-end activity itself: for the keys whose effect there is measured.
std::string startless(const std::string &t) { return withoutKeys(t, "resFarStart resFarStartTime"); }

// Runs scene s with the configuration text and returns its aec stream.
std::vector<float> runAec(const labelled_scene &s, const std::string &text) {
  const std::string dir = test_temp_dir(), arc = dir + "/aec.rbin";
  std::string err;
  EXPECT_TRUE(rbin_write_file(arc, {{"./aec.cfg.r", text}}));
  labelled_scene named = s;
  named.name = "scene";
  EXPECT_TRUE(scene_corpus_write(named, dir, &err)) << err;
  std::vector<std::string> args = {"aecagc-run", dir + "/scene.wav", "--aec-archive", arc, "--agc-archive", kAgc,
                                   "-o", dir};
  std::vector<char *> argv;
  for (std::string &a : args) argv.push_back(&a[0]);
  FILE *out = tmpfile(), *errf = tmpfile();
  EXPECT_EQ(aecagc_run(static_cast<int>(argv.size()), argv.data(), out, errf), 0);
  fclose(out);
  fclose(errf);
  std::vector<std::vector<float>> o;
  int fs = 0;
  EXPECT_TRUE(scene_read_channels(dir + "/scene.aec.wav", &o, &fs, &err)) << err;
  return o.empty() ? std::vector<float>() : o[0];
}

eval_figures score(const labelled_scene &s, const std::vector<float> &out) {
  std::vector<eval_figures> r;
  std::string err;
  EXPECT_TRUE(scene_eval(s, {out}, -1, &r, &err)) << err;
  return r.empty() ? eval_figures{} : r[0];
}

scene_params scene(int kind, double farDbfs, double nearDbfs) {
  scene_params p = scene_corpus_params(77, 0, kind);
  p.farDbfs = farDbfs;
  p.nearDbfs = nearDbfs;
  p.echoDb = -6;
  p.delayMs = 30;
  p.tailMs = 150;
  p.clipDbfs = 0;
  p.snrDb = 50;
  return p;
}

// Verifies that the new keys at their neutral values compute what their absence computes: the
// step after the first frame written as 0.03, the guard's and the suppressor's values without
// the guard and the suppressor, no comfort noise written as 0, and the gradient constraint over
// every partition (constrainParts 0, or the 16 taps of the text, or more), give the same samples;
// one partition per frame does not. The single reference of the text does not read RinvInterval.
TEST(AecExtension, NeutralValuesKeepTheComputation) {
  const labelled_scene s = scene_corpus_make(scene(SCENE_DOUBLE_TALK, -20, -30));
  const std::vector<float> plain = runAec(s, defaultText());
  EXPECT_EQ(runAec(s, withKeys("miuPartNorm = 0; dtGuard = 0; dtHold = 5; dtWarmup = 3;")), plain);
  EXPECT_EQ(runAec(s, withKeys("resSupp = 0; resTaps = 9; resStep = 0.5; resOver = 2; resFloor = 0.5;")),
            runAec(s, withKeys("resSupp = 0;")));
  EXPECT_EQ(runAec(s, withKeys("resComfort = 0;")), plain);
  // no start-up factor above 1, or a schedule shorter than a frame: the tracking step as without the key
  for (const char *none : {"resStartup = 1;", "resStartup = 0.5; resStartupTime = 9;", "resStartup = 4; resStartupTime = 0;"})
    EXPECT_EQ(runAec(s, withKeys(none)), plain) << none;
  EXPECT_NE(runAec(s, withKeys("resStartup = 4;")), plain);  // the key is read
  // no tracking hold and no near-end guard (whatever its rise) written as 0: as without the keys
  const std::string bare = withoutKeys(defaultText(), "resHold resJump resJumpRise");
  EXPECT_EQ(runAec(s, withKeys("resHold = 0; resJump = 0; resJumpRise = 9;")), runAec(s, bare));
  // no release of the guard by the calibrated prediction (whatever its time constant) written as 0
  const std::string uncal = withoutKeys(defaultText(), "resCalFar resCalTau");
  EXPECT_EQ(runAec(s, withKeys("resCalFar = 0; resCalTau = 5; resCalNear = 0.5;")), runAec(s, uncal));
  EXPECT_EQ(runAec(s, withKeys("resCalNear = 0;")), runAec(s, withoutKeys(defaultText(), "resCalNear")));
  // the post-filter's coherence itself in near-end frames, written as 0 or 1: as without the key
  const std::vector<float> lin = runAec(s, withoutKeys(defaultText(), "pfNearCoh"));
  for (const char *one : {"pfNearCoh = 0;", "pfNearCoh = 1;"}) EXPECT_EQ(runAec(s, withKeys(one)), lin) << one;
  // no release by the error's coherence written as 0
  EXPECT_EQ(runAec(s, withKeys("resJumpErr = 0;")), runAec(s, withoutKeys(defaultText(), "resJumpErr")));
  // no tracking threshold of the frames the guard clears, whatever its time, or the same one as resCoh
  const std::vector<float> unclear = runAec(s, withoutKeys(defaultText(), "resCohClear resCohClearTime"));
  for (const char *same : {"resCohClear = 0; resCohClearTime = 3;", "resCohClear = 0.6; resCohClearTime = 0;"})
    EXPECT_EQ(runAec(s, withKeys(same)), unclear) << same;
  EXPECT_NE(runAec(s, withKeys("resCohClear = 0.3; resCohClearTime = 0;")), unclear);  // the key is read
  // no start-up share, one of no time, or one not below resFar: the decision without the keys
  const std::vector<float> unstarted = runAec(s, withoutKeys(defaultText(), "resFarStart resFarStartTime"));
  for (const char *none : {"resFarStart = 0; resFarStartTime = 5;", "resFarStart = 0.3; resFarStartTime = 0;",
                           "resFarStart = 0.9; resFarStartTime = 2;"})
    EXPECT_EQ(runAec(s, withKeys(none)), unstarted) << none;
  EXPECT_NE(runAec(s, withKeys("resFarStart = 0.3; resFarStartTime = 2;")), unstarted);  // the key is read
  // no start-up again after a loss of attenuation written as 0
  EXPECT_EQ(runAec(s, withKeys("resRearm = 0;")), runAec(s, defaultText()));
  for (const char *full : {"constrainParts = 0;", "constrainParts = 16;", "constrainParts = 40;"})
    EXPECT_EQ(runAec(s, withKeys(full)), plain) << full;
  EXPECT_NE(runAec(s, withKeys("constrainParts = 1;")), plain);  // the key is read
  EXPECT_EQ(runAec(s, withKeys("RinvInterval = 4;")), plain);     // one reference: not read
  // no background filter written as a zero step, whatever its comparison
  EXPECT_EQ(runAec(s, withKeys("shadowMiu = 0; shadowTau = 0.3; shadowRatio = 0.9;")), plain);
  EXPECT_NE(runAec(s, withKeys("shadowMiu = 0.09;")), plain);  // the key is read
  std::string t = defaultText();
  const size_t at = t.find("\n    miuTrack = ");
  ASSERT_NE(at, std::string::npos);
  t.erase(at, t.find('\n', at + 1) - at);  // absent: the built-in 0.03
  EXPECT_EQ(runAec(s, t), runAec(s, withKeys("miuTrack = 0.03;")));
}

// Verifies that a microphone with neither post-filter (no aecPostFlag, not a voice-call channel)
// takes no suppressor: the echo canceller is created and runs, with the aec stream of the
// adaptive filter alone whether the suppressor's key is on or off.
TEST(AecExtension, SuppressorKeyWithoutPostFiltersLeavesTheFilterOutput) {
  const labelled_scene s = scene_corpus_make(scene(SCENE_DOUBLE_TALK, -20, -30));
  const std::vector<float> off = runAec(s, withKeys("aecPostFlag = 0; voipMask = 0; resSupp = 0;"));
  ASSERT_FALSE(off.empty());
  EXPECT_EQ(runAec(s, withKeys("aecPostFlag = 0; voipMask = 0; resSupp = 1;")), off);
}

// Verifies that the double-talk guard keeps the near end in double talk where a larger step
// alone loses it: with a step of 0.06, the guard lowers the near end's loss in double talk (the
// host measures 2.09 -> 0.87 dB, at 80.0 dB of ERLE both with the default's suppressor; its
// calibrated release and the post-filter's near-end coherence off, which keep most of that near
// end by themselves: 0.71 -> 0.56 dB with them).
TEST(AecExtension, GuardKeepsTheNearEndInDoubleTalk) {
  const labelled_scene s = scene_corpus_make(scene(SCENE_DOUBLE_TALK, -20, -30));
  const eval_figures a = score(s, runAec(s, withKeys("miuTrack = 0.06; resCalFar = 0; pfNearCoh = 0;")));
  const eval_figures b = score(s, runAec(s, withKeys("miuTrack = 0.06; dtGuard = 1; resCalFar = 0; pfNearCoh = 0;")));
  printf("double talk: loss %.2f -> %.2f dB, ERLE %.1f -> %.1f dB\n", a.doubleLossDb, b.doubleLossDb, a.erleDb, b.erleDb);
  EXPECT_LT(b.doubleLossDb, a.doubleLossDb - 0.2);
}

// Verifies that a larger step after the first frame recovers sooner after an echo-path change:
// 0.06 against the built-in 0.03 gains more than 1 dB of ERLE in the 2 s after the change (the
// host measures 11.7 and 21.9 dB with the rest of the default archive).
TEST(AecExtension, LargerTrackingStepRecoversSooner) {
  const labelled_scene ch = scene_corpus_make(scene(SCENE_PATH_CHANGE, -20, -30));
  const eval_figures a = score(ch, runAec(ch, withKeys("miuTrack = 0.03;")));
  const eval_figures b = score(ch, runAec(ch, withKeys("miuTrack = 0.06;")));
  printf("path change 0-2 s ERLE %.1f -> %.1f dB\n", a.changeEarlyDb, b.changeEarlyDb);
  EXPECT_GT(b.changeEarlyDb, a.changeEarlyDb + 1);
}

// Verifies that the background filter brings the linear filter back sooner after an echo-path
// change and keeps the near end in double talk: with the post-filter and the suppressor off (the
// aec stream is the foreground filter's error), behind a far end at -40 dBFS, where the error
// term of the regularisation holds the foreground's step down, shadowMiu 0.09 gains more than
// 4 dB of ERLE 2-5 s after the change (scene cut there: the armhf suite runs this under an
// emulator), and the double-talk scene of the full default chain loses at most 0.2 dB more of
// the near end (the host measures 10.9 -> 18.8 dB, 0.23 -> 0.24 dB).
TEST(AecExtension, BackgroundFilterRecoversSoonerAfterAPathChange) {
  labelled_scene ch = scene_corpus_make(scene(SCENE_PATH_CHANGE, -40, -30));
  const size_t n = static_cast<size_t>((ch.changeS + 5) * ch.fs);
  for (auto *chans : {&ch.mic, &ch.ref, &ch.echo, &ch.near})
    for (std::vector<float> &c : *chans) c.resize(std::min(c.size(), n));
  ch.segments.back().to = ch.changeS + 5;
  const std::string lin = "aecPostFlag = 0; resSupp = 0;";
  const eval_figures a = score(ch, runAec(ch, withKeys(lin)));
  const eval_figures b = score(ch, runAec(ch, withKeys(lin + " shadowMiu = 0.09;")));
  const labelled_scene dt = scene_corpus_make(scene(SCENE_DOUBLE_TALK, -25, -30));
  const eval_figures c = score(dt, runAec(dt, defaultText()));
  const eval_figures d = score(dt, runAec(dt, withKeys("shadowMiu = 0.09;")));
  printf("background filter: path change 2-5 s ERLE %.1f -> %.1f dB, double-talk loss %.2f -> %.2f dB\n",
         a.changeLateDb, b.changeLateDb, c.doubleLossDb, d.doubleLossDb);
  EXPECT_GT(b.changeLateDb, a.changeLateDb + 4);
  EXPECT_LE(d.doubleLossDb, c.doubleLossDb + 0.2);
}

// Verifies that the default archive's residual-echo suppressor removes the echo a linear filter
// leaves on a scene beyond it (a 100 ms delay, a 300 ms tail and a loudspeaker clipping 6 dB
// above the far end's level) and keeps the near end: more than 30 dB more ERLE in far-end-only windows, at most
// 0.3 dB more lost in double talk and at most 0.5 dB alone (the host measures 14.1 -> 67.9 dB of
// ERLE, 1.54 -> 1.07 dB lost in double talk, 0.04 dB alone).
TEST(AecExtension, SuppressorRemovesTheResidualAndKeepsTheNearEnd) {
  scene_params p = scene(SCENE_DOUBLE_TALK, -25, -25);
  p.delayMs = 100;
  p.tailMs = 300;
  p.clipDbfs = -19;
  const labelled_scene s = scene_corpus_make(p);
  const eval_figures a = score(s, runAec(s, withKeys("resSupp = 0;")));
  const eval_figures b = score(s, runAec(s, defaultText()));
  printf("suppressor: ERLE %.1f -> %.1f dB, double-talk loss %.2f -> %.2f dB, alone %.2f -> %.2f dB\n", a.erleDb,
         b.erleDb, a.doubleLossDb, b.doubleLossDb, a.nearLossDb, b.nearLossDb);
  EXPECT_GT(b.erleDb, a.erleDb + 30);
  EXPECT_LE(b.doubleLossDb, a.doubleLossDb + 0.3);
  EXPECT_LE(b.nearLossDb, 0.5);
}

// Verifies that a single reference's correlation estimate started at zero converges from cold
// behind a quiet far end as behind a loud one: with the identity start, a far end at -45 dBFS
// (echo 10 dB below it) takes more than 2 s to 20 dB, with RxxStartup at most 1.2 s, as the same
// scene 20 dB louder does, and the ERLE rises by more than 10 dB (the host measures 2.9 -> 0.8 s
// and 28.1 -> 43.0 dB at -45 dBFS, 0.8 s at -25 dBFS), the default archive without resFarStart.
TEST(AecExtension, ZeroStartConvergesBehindAQuietFarEnd) {
  scene_params p = scene(SCENE_COLD_START, -45, -30);
  p.echoDb = -10;
  const labelled_scene quiet = scene_corpus_make(p);
  const eval_figures a = score(quiet, runAec(quiet, startless(withKeys("RxxStartup = 0;"))));
  const eval_figures b = score(quiet, runAec(quiet, startless(withKeys("RxxStartup = 1;"))));
  p.farDbfs = -25;
  const labelled_scene loud = scene_corpus_make(p);
  const eval_figures c = score(loud, runAec(loud, startless(withKeys("RxxStartup = 1;"))));
  printf("far end at -45 dBFS: 20 dB from cold in %.1f -> %.1f s, ERLE %.1f -> %.1f dB; at -25 dBFS %.1f s\n",
         a.convergeS, b.convergeS, a.erleDb, b.erleDb, c.convergeS);
  EXPECT_GT(a.convergeS, 2.0);
  EXPECT_LE(b.convergeS, 1.2);
  EXPECT_LE(c.convergeS, 1.2);
  EXPECT_GT(b.erleDb, a.erleDb + 10);
}

// Verifies that the default archive keeps a quiet near-end talker: near end alone at -45 dBFS
// loses at most 0.5 dB like one at -20 dBFS (the host measures 0.25 and 0.04 dB), and in double
// talk against a far end at -25 dBFS each loses at most 1.3 dB (0.49 and 0.21 dB).
TEST(AecExtension, DefaultArchiveKeepsQuietAndLoudTalkers) {
  for (double nearDbfs : {-45.0, -20.0}) {
    const labelled_scene s = scene_corpus_make(scene(SCENE_DOUBLE_TALK, -25, nearDbfs));
    const eval_figures f = score(s, runAec(s, defaultText()));
    printf("near end %.0f dBFS: loss %.2f dB alone, %.2f dB in double talk\n", nearDbfs, f.nearLossDb, f.doubleLossDb);
    EXPECT_LE(f.nearLossDb, 0.5) << nearDbfs;
    EXPECT_LE(f.doubleLossDb, 1.3) << nearDbfs;
  }
}

// Verifies that the suppressor's tracking hold and near-end guard keep the near end in double
// talk where the default archive without them gated it as far-end-only, on two corpus scenes:
// corpus seed 5005's scene 2 (a near end at -45 dBFS under an echo at -39 dBFS behind a
// loudspeaker clipping 9.5 dB above the far end's level, babble 20 dB below the near end: the
// guard) and seed 23's scene 17 (a near end at -17.6 dBFS already talking when the far end
// starts: the hold). The keys lower the double-talk loss by more than 2 dB to at most 1.2 dB; the
// median ERLE of the far-end-only windows stays above 20 dB, though the guard keeps some of them
// from being gated (the host measures 4.88 -> 0.77 and 3.40 -> 0.05 dB, ERLE 26.3 -> 25.5 and
// 78.3 -> 45.4 dB).
TEST(AecExtension, HoldAndNearEndGuardKeepTheNearEndInDoubleTalk) {
  const std::string bare = withoutKeys(defaultText(), "resHold resJump resJumpRise");
  for (const auto &c : {std::pair<uint32_t, int>{5005, 2}, std::pair<uint32_t, int>{23, 17}}) {
    const labelled_scene s = scene_corpus_make(scene_corpus_params(c.first, c.second));
    ASSERT_EQ(s.p.kind, SCENE_DOUBLE_TALK);
    const eval_figures a = score(s, runAec(s, bare));
    const eval_figures b = score(s, runAec(s, defaultText()));
    printf("corpus %u scene %d: double-talk loss %.2f -> %.2f dB, ERLE %.1f -> %.1f dB\n", c.first, c.second,
           a.doubleLossDb, b.doubleLossDb, a.erleDb, b.erleDb);
    EXPECT_LT(b.doubleLossDb, a.doubleLossDb - 2) << c.first;
    EXPECT_LE(b.doubleLossDb, 1.2) << c.first;
    EXPECT_GT(b.erleDb, 20) << c.first;
  }
}

// Verifies that the guard's release by the calibrated prediction (resCalFar 0.5, resCalTau 2)
// gates the far-end-only windows the guard alone kept from the suppressor, without costing the
// near end, on corpus seed 33's scene 12 (double talk of a far end at -20.5 dBFS behind a
// loudspeaker clipping 8 dB above its level, a near end at -18.5 dBFS, babble 40 dB below): the
// median ERLE rises by more than 10 dB, the double-talk loss by at most 0.1 dB and stays within
// 1 dB (the host measures ERLE 40.9 -> 61.5 dB, loss 0.19 dB both, with the rest of the default
// archive but the release by the error's coherence, resJumpErr, and the start-up share,
// resFarStart, which release those windows too).
TEST(AecExtension, CalibratedReleaseGatesWhatTheGuardHeldBack) {
  const labelled_scene s = scene_corpus_make(scene_corpus_params(33, 12));
  ASSERT_EQ(s.p.kind, SCENE_DOUBLE_TALK);
  const eval_figures a = score(s, runAec(s, startless(withoutKeys(defaultText(), "resCalFar resCalTau resJumpErr"))));
  const eval_figures b = score(s, runAec(s, startless(withoutKeys(withKeys("resCalFar = 0.5; resCalTau = 2;"), "resJumpErr"))));
  printf("ERLE %.1f -> %.1f dB, double-talk loss %.2f -> %.2f dB\n", a.erleDb, b.erleDb, a.doubleLossDb, b.doubleLossDb);
  EXPECT_GT(b.erleDb, a.erleDb + 10);
  EXPECT_LE(b.doubleLossDb, a.doubleLossDb + 0.1);
  EXPECT_LE(b.doubleLossDb, 1.0);
}

// Verifies that the calibrated share keeps the coherence release of the guard from passing a near
// end well below the echo (resCalNear 0.03), on corpus seed 34's scene 2 (double talk of a far
// end at -20.9 dBFS, its echo 4.9 dB lower over a 237 ms tail, and a near end at -42.4 dBFS,
// babble 30 dB below): the double-talk loss falls by more than 0.5 dB to
// at most 1 dB, the median ERLE of the far-end-only windows stays within 1 dB (the host measures
// loss 1.65 -> 0.72 dB, ERLE 80.0 dB both).
TEST(AecExtension, CalibratedShareHoldsTheCoherenceRelease) {
  const labelled_scene s = scene_corpus_make(scene_corpus_params(34, 2));
  ASSERT_EQ(s.p.kind, SCENE_DOUBLE_TALK);
  const eval_figures a = score(s, runAec(s, withoutKeys(defaultText(), "resCalNear")));
  const eval_figures b = score(s, runAec(s, withKeys("resCalNear = 0.03;")));
  printf("double-talk loss %.2f -> %.2f dB, ERLE %.1f -> %.1f dB\n", a.doubleLossDb, b.doubleLossDb, a.erleDb, b.erleDb);
  EXPECT_LT(b.doubleLossDb, a.doubleLossDb - 0.5);
  EXPECT_LE(b.doubleLossDb, 1.0);
  EXPECT_NEAR(b.erleDb, a.erleDb, 1.0);
}

// Verifies that the guard's release by the error's coherence with the echo estimate (resJumpErr
// 0.7) gates the far-end-only windows after double talk where the filter was set back (its echo
// estimate off the echo, the error mostly its own misadjustment), on the double-talk scene 4 of
// aecagc-scene --kind double-talk --seed 21 (a far end at -32.7 dBFS behind a loudspeaker
// clipping 7.6 dB above its level, its echo 0.3 dB lower over a 176 ms tail, a near end at
// -31.9 dBFS, babble 40 dB below), cut to its first 14 s (far end, near end, double talk, far
// end): the median ERLE of the far-end-only windows rises by more than 20 dB, the double-talk
// loss by at most 0.3 dB and stays within 1 dB (the host measures ERLE 36.2 -> 70.3 dB, loss
// 0.05 dB both), without the start-up share resFarStart, which gates the first far end's windows.
TEST(AecExtension, ErrorCoherenceReleasesAFilterSetBack) {
  labelled_scene s = scene_corpus_make(scene_corpus_params(21, 4, SCENE_DOUBLE_TALK));
  ASSERT_EQ(s.p.kind, SCENE_DOUBLE_TALK);
  const double end = 14.0;
  for (auto *chans : {&s.mic, &s.ref, &s.echo, &s.near})
    for (std::vector<float> &c : *chans) c.resize(std::min(c.size(), static_cast<size_t>(end * s.fs)));
  std::vector<scene_segment> kept;
  for (scene_segment g : s.segments)
    if (g.from < end) {
      g.to = std::min(g.to, end);
      kept.push_back(g);
    }
  s.segments = kept;
  const eval_figures a = score(s, runAec(s, startless(withoutKeys(defaultText(), "resJumpErr"))));
  const eval_figures b = score(s, runAec(s, startless(withKeys("resJumpErr = 0.7;"))));
  printf("ERLE %.1f -> %.1f dB, double-talk loss %.2f -> %.2f dB\n", a.erleDb, b.erleDb, a.doubleLossDb, b.doubleLossDb);
  EXPECT_GT(b.erleDb, a.erleDb + 20);
  EXPECT_LE(b.doubleLossDb, a.doubleLossDb + 0.3);
  EXPECT_LE(b.doubleLossDb, 1.0);
}

// Verifies that the suppressor's two start-up keys bring a cold start to 20 dB sooner, each on a
// cold-start scene of aecagc-scene --kind cold-start:
// - tracking from a lower coherence in the frames its near-end guard clears, during the first 2 s
//   of far-end activity (resCohClear 0.3, resCohClearTime 2), on scene 4 of seed 28 (1 s of
//   stationary noise, then a far end at -28.8 dBFS whose echo is 0.9 dB lower over a 201 ms tail,
//   noise 40 dB below), without the start-up share resFarStart, which gates that scene's start
//   itself: the time to 20 dB falls from more than 2.5 s to at most 2 s and the median ERLE rises
//   by more than 5 dB (the host measures 3.0 -> 0.8 s, ERLE 60.8 -> 72.3 dB);
// - the start-up share of the far-end-only decision (resFarStart 0.3 over the first 2 s), on
//   scene 2 of seed 30 (1 s of babble, then a far end at -42.4 dBFS behind a loudspeaker clipping
//   6 dB above its level, its echo 3.9 dB lower over a 143 ms tail, babble 40 dB below): from more
//   than 2.5 s to at most 1 s, the ERLE up by more than 20 dB (the host measures 2.9 -> 0.6 s,
//   ERLE 30.2 -> 78.7 dB).
TEST(AecExtension, StartupKeysBringAColdStartSooner) {
  struct Case {
    const char *name;
    uint32_t seed;
    int index;
    std::string without, with;
    double maxConvergeS, minGainDb;
  };
  const std::vector<Case> cases = {
      {"resCohClear", 28, 4, startless(withoutKeys(defaultText(), "resCohClear resCohClearTime")),
       startless(withKeys("resCohClear = 0.3; resCohClearTime = 2;")), 2.0, 5},
      {"resFarStart", 30, 2, withoutKeys(defaultText(), "resFarStart resFarStartTime"),
       withKeys("resFarStart = 0.3; resFarStartTime = 2;"), 1.0, 20},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const labelled_scene s = scene_corpus_make(scene_corpus_params(c.seed, c.index, SCENE_COLD_START));
    ASSERT_EQ(s.p.kind, SCENE_COLD_START);
    const eval_figures a = score(s, runAec(s, c.without)), b = score(s, runAec(s, c.with));
    printf("%s: to 20 dB %.1f -> %.1f s, ERLE %.1f -> %.1f dB\n", c.name, a.convergeS, b.convergeS, a.erleDb, b.erleDb);
    EXPECT_GT(a.convergeS, 2.5);
    EXPECT_LE(b.convergeS, c.maxConvergeS);
    EXPECT_GT(b.erleDb, a.erleDb + c.minGainDb);
  }
}

// Verifies that starting the start-up share again when the filter loses attenuation (resRearm
// 3 dB) gates the windows after an echo-path change, on the path-change scene 3 of aecagc-scene
// --kind path-change --seed 26 (a far end at -42.8 dBFS, its echo 10.5 dB lower over a 261 ms
// tail, the path changed at 6 s, babble 30 dB below): the ERLE 2-5 s after the change rises from
// below 20 dB to more than 40 dB (the host measures 17.9 -> 80.0 dB; median ERLE 16.3 -> 56.8 dB).
TEST(AecExtension, RearmedStartupShareGatesAfterAPathChange) {
  const labelled_scene s = scene_corpus_make(scene_corpus_params(26, 3, SCENE_PATH_CHANGE));
  ASSERT_EQ(s.p.kind, SCENE_PATH_CHANGE);
  const eval_figures a = score(s, runAec(s, defaultText()));
  const eval_figures b = score(s, runAec(s, withKeys("resRearm = 3;")));
  printf("2-5 s after the change %.1f -> %.1f dB, ERLE %.1f -> %.1f dB\n", a.changeLateDb, b.changeLateDb, a.erleDb,
         b.erleDb);
  EXPECT_LT(a.changeLateDb, 20);
  EXPECT_GT(b.changeLateDb, 40);
}

// Verifies that the post-filter's coherence to the fourth power in the frames the suppressor's
// guard flags (pfNearCoh 4, the guard's hold of the coherence release off) keeps a near end the linear coherence took down with the residual,
// on corpus seed 31's scene 2 (double talk of a far end at -17.4 dBFS, its echo 7 dB lower, and
// a near end at -22.1 dBFS, babble 50 dB below): the double-talk loss falls by more than 1 dB to
// at most 0.5 dB, the segmental SNR rises by more than 3 dB, and the median ERLE of the
// far-end-only windows stays within 0.5 dB (the host measures loss 1.35 -> 0.21 dB, segmental
// SNR 12.9 -> 18.6 dB, ERLE 43.2 dB both).
TEST(AecExtension, NearEndCoherencePowerKeepsTheNearEnd) {
  const labelled_scene s = scene_corpus_make(scene_corpus_params(31, 2));
  ASSERT_EQ(s.p.kind, SCENE_DOUBLE_TALK);
  const eval_figures a = score(s, runAec(s, withKeys("pfNearCoh = 0; resCalNear = 0;")));
  const eval_figures b = score(s, runAec(s, withKeys("pfNearCoh = 4; resCalNear = 0;")));
  printf("double-talk loss %.2f -> %.2f dB, segmental SNR %.1f -> %.1f dB, ERLE %.1f -> %.1f dB\n", a.doubleLossDb,
         b.doubleLossDb, a.segSnrDb, b.segSnrDb, a.erleDb, b.erleDb);
  EXPECT_LT(b.doubleLossDb, a.doubleLossDb - 1);
  EXPECT_LE(b.doubleLossDb, 0.5);
  EXPECT_GT(b.segSnrDb, a.segSnrDb + 3);
  EXPECT_NEAR(b.erleDb, a.erleDb, 0.5);
}

// Level in dBFS of each 100 ms window of out (lag `delay` samples) inside [from, to) s.
std::vector<double> windowLevels(const std::vector<float> &out, int delay, double from, double to) {
  const size_t W = 1600, end = static_cast<size_t>(to * 16000) + delay;
  std::vector<double> lv;
  for (size_t i = static_cast<size_t>(from * 16000) + delay; i + W <= end && i + W <= out.size(); i += W) {
    double p = 0;
    for (size_t n = i; n < i + W; n++) p += static_cast<double>(out[n]) * out[n];
    lv.push_back(10 * std::log10(p / W + 1e-20));
  }
  return lv;
}

double medianOf(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? -200 : v[v.size() / 2];
}

// Verifies that comfort noise keeps the background continuous where the default archive's
// suppressor gates far-end-only frames, on a cold start (1 s of stationary noise at -45 dBFS
// alone, then a far end at -30 dBFS whose echo is as loud). Gated windows are the 100 ms windows
// of the far end (after its first second) where the output without the key falls more than 10 dB
// below the background of the first second. There, without the key, the median window lies more
// than 20 dB below the background; with resComfort 1 within 4 dB of it and not above it by more
// than 1 dB; the first second stays as it was (the host measures -44.9 dBFS of background, 16 of
// 38 windows gated, -84.8 without, -47.1 dBFS with).
TEST(AecExtension, ComfortNoiseFillsTheGatedBackground) {
  scene_params p = scene(SCENE_COLD_START, -30, -25);
  p.echoDb = -0.5;
  p.delayMs = 60;
  p.tailMs = 270;
  p.snrDb = 20;
  p.babble = false;
  const labelled_scene s = scene_corpus_make(p);
  ASSERT_EQ(s.segments.front().label, SCENE_SILENCE);
  const double quietTo = s.segments.front().to, end = s.segments.back().to;
  std::vector<double> quiet[2], far[2];
  const std::string texts[2] = {defaultText(), withKeys("resComfort = 1;")};
  for (int i = 0; i < 2; i++) {
    const std::vector<float> out = runAec(s, texts[i]);
    const int delay = score(s, out).delay;
    quiet[i] = windowLevels(out, delay, 0.2, quietTo);
    far[i] = windowLevels(out, delay, quietTo + 1.0, end - 0.2);
  }
  const double background = medianOf(quiet[0]);
  EXPECT_NEAR(medianOf(quiet[1]), background, 0.5);  // nothing added where nothing is gated
  std::vector<double> gated[2];
  for (size_t w = 0; w < far[0].size() && w < far[1].size(); w++)
    if (far[0][w] < background - 10)
      for (int i = 0; i < 2; i++) gated[i].push_back(far[i][w]);
  printf("background %.1f dBFS, %zu of %zu far-end windows gated: %.1f dBFS without, %.1f with resComfort 1\n",
         background, gated[0].size(), far[0].size(), medianOf(gated[0]), medianOf(gated[1]));
  ASSERT_GE(gated[0].size(), 5u);
  EXPECT_LT(medianOf(gated[0]), background - 20);
  EXPECT_GT(medianOf(gated[1]), background - 4);
  EXPECT_LT(medianOf(gated[1]), background + 1);
}

// Verifies that the suppressor's start-up step gates the first second of a cold start sooner:
// over six cold starts behind a clipped loudspeaker (6 dB above the far end's level, 180 ms tail,
// 80 ms delay, the kind of scene where a quickly converging linear filter leaves the suppressor
// behind; their first 2.5 s), the 100 ms windows of the first 1.2 s of far-end speech whose output lies at least
// 60 dB below the microphone (gated as far-end-only) number more than five more with
// resStartup 4 over 3.2 s than without the key. Only the first second is asserted: later in the
// schedule the larger step gates some windows and ungates others, so the whole scene's median
// ERLE rises on some scenes and falls on others (the host measures 4 -> 12 windows; median ERLE
// 67.3/64.1/45.7/49.1/63.3/65.1 -> 69.1/71.2/65.3/37.0/45.4/65.3 dB).
TEST(AecExtension, StartupStepGatesTheFirstSecondSooner) {
  int gated[2] = {0, 0};
  for (uint32_t seed = 77; seed < 83; seed++) {
    scene_params p = scene(SCENE_COLD_START, -25, -35);
    p.seed = seed;
    p.echoDb = -2;
    p.delayMs = 80;
    p.tailMs = 180;
    p.clipDbfs = -19;
    labelled_scene s = scene_corpus_make(p);
    ASSERT_EQ(s.segments.front().label, SCENE_SILENCE);
    const double from = s.segments.front().to, to = from + 1.2;
    // only the first 1.5 s of the far end run: the armhf suite runs this under an emulator
    const size_t n = static_cast<size_t>((from + 1.5) * s.fs);
    for (auto *chans : {&s.mic, &s.ref, &s.echo, &s.near})
      for (std::vector<float> &c : *chans) c.resize(std::min(c.size(), n));
    s.segments.resize(2);
    s.segments[1].to = from + 1.5;
    const std::vector<double> mic = windowLevels(s.mic[0], 0, from, to);
    const std::string texts[2] = {defaultText(), withKeys("resStartup = 4; resStartupTime = 3.2;")};
    for (int i = 0; i < 2; i++) {
      const std::vector<float> out = runAec(s, texts[i]);
      const std::vector<double> lv = windowLevels(out, score(s, out).delay, from, to);
      for (size_t w = 0; w < lv.size() && w < mic.size(); w++) gated[i] += mic[w] - lv[w] >= 60;
    }
  }
  printf("start-up step: %d -> %d windows of the first 1.2 s gated\n", gated[0], gated[1]);
  EXPECT_GT(gated[1], gated[0] + 5);
}

}  // namespace
