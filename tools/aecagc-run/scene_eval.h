// aecagc-run/scene_eval.h: scores an echo canceller's output against a labelled scene
// (scene_corpus.h), one figure set per microphone channel. Output channel c is compared with
// microphone c after its lag (the processing delay, 0 to 250 ms, found by cross-correlation with
// the microphone, or given). The scene is cut into windows of 100 ms that lie inside one labelled
// segment; the truth splits each window's microphone power into echo, near end and noise
// (noise = microphone - echo - near end). A window is echo-active when its echo lies at least
// 20 dB above its noise (so a canceller without noise reduction can show 20 dB) and within 30 dB
// of the scene's loudest echo window; near-active when its near end lies at least 5 dB above its
// noise and within 40 dB of the loudest near window.
//   ERLE           10 log10(P_mic / P_out) per echo-active far-only window (at most 80 dB);
//                  the median over the windows
//   near loss      level-matched loss of the near end, -20 log10(g) with the projection gain
//                  g = sum(out near) / sum(near^2) over near-active windows, in near-only and in
//                  double-talk windows apart (the residual echo and noise do not correlate with
//                  the near end, so they do not bias g)
//   segmental SNR  mean over near-active 20 ms frames (near-only and double talk) of
//                  10 log10(sum (g near)^2 / sum (out - g near)^2), each frame held to [-10, 50]
//   path change    median ERLE of the windows 0-2 s and 2-5 s after the echo paths change
//   convergence    seconds from the first echo-active far-only window to the first one from
//                  which every echo-active far-only window of the next second reaches 20 dB
// A figure with nothing to measure is NaN. Plain functions, no state, any thread.
#pragma once
#include <string>
#include <vector>

#include "scene_corpus.h"

struct eval_figures {
  int channel = 0;
  int delay = 0;                  // output lag in samples
  double erleDb, nearLossDb, doubleLossDb, segSnrDb;
  double changeEarlyDb, changeLateDb;  // 0-2 s and 2-5 s after the change
  double convergeS;
  int erleWindows = 0;            // echo-active far-only windows behind the median
};

// out[c]: output channel c, at the scene's rate; delay < 0 finds each channel's lag. False with
// a reason when out has fewer channels than the scene has microphones.
bool scene_eval(const labelled_scene &s, const std::vector<std::vector<float>> &out, int delay,
                std::vector<eval_figures> *res, std::string *err);

// One JSON object {"scene", "kind", "channels": [{"channel", "delay", "erle_db", "erle_windows",
// "near_loss_db", "double_loss_db", "segsnr_db", "change_0_2_db", "change_2_5_db",
// "converge_s"}]}, NaN as null; or the same as a text table, one line per channel.
std::string scene_eval_json(const labelled_scene &s, const std::vector<eval_figures> &res);
std::string scene_eval_text(const labelled_scene &s, const std::vector<eval_figures> &res);
