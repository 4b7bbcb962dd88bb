// aecagc-eval: scores an echo canceller's output on a labelled scene of aecagc-scene --corpus.
//   aecagc-eval [--json] [--delay N] SCENE OUTPUT
// SCENE is the sidecar NAME.scene or the capture NAME.wav beside it; OUTPUT any file libsndfile
// reads, at the scene's rate, one channel per microphone of the scene (channel c processed from
// microphone c), e.g. the aec or voip stream of aecagc-run. --delay gives the output's lag in
// samples (default: found per channel by cross-correlation, 0-250 ms). Prints a table, or with
// --json one JSON object per run (the figures and their definitions in scene_eval.h). Exit
// status 0, 1 on a failure (one message on standard error), 2 on bad usage.
#include <stdio.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "scene_corpus.h"
#include "scene_eval.h"

int main(int argc, char **argv) {
  bool json = false;
  int delay = -1;
  std::string scene, output;
  const char *usage = "usage: aecagc-eval [--json] [--delay N] SCENE.scene|SCENE.wav OUTPUT\n";
  for (int i = 1; i < argc; i++) {
    const std::string a = argv[i];
    if (a == "--json") {
      json = true;
    } else if (a == "--delay" && i + 1 < argc) {
      char *end = nullptr;
      const long d = strtol(argv[++i], &end, 10);
      if (end == argv[i] || *end != '\0' || d < 0 || d > 1000000) {
        fprintf(stderr, "aecagc-eval: bad value %s for --delay\n", argv[i]);
        return 2;
      }
      delay = static_cast<int>(d);
    } else if (!a.empty() && a[0] != '-' && scene.empty()) {
      scene = a;
    } else if (!a.empty() && a[0] != '-' && output.empty()) {
      output = a;
    } else {
      fputs(usage, stderr);
      return 2;
    }
  }
  if (output.empty()) {
    fputs(usage, stderr);
    return 2;
  }
  std::string err;
  labelled_scene s;
  std::vector<std::vector<float>> out;
  std::vector<eval_figures> res;
  int fs = 0;
  if (!scene_corpus_read(scene, &s, &err) || !scene_read_channels(output, &out, &fs, &err)) {
    fprintf(stderr, "aecagc-eval: %s\n", err.c_str());
    return 1;
  }
  if (fs != s.fs) {
    fprintf(stderr, "aecagc-eval: %s is at %d Hz, the scene at %d Hz\n", output.c_str(), fs, s.fs);
    return 1;
  }
  if (!scene_eval(s, out, delay, &res, &err)) {
    fprintf(stderr, "aecagc-eval: %s: %s\n", output.c_str(), err.c_str());
    return 1;
  }
  fputs((json ? scene_eval_json(s, res) : scene_eval_text(s, res)).c_str(), stdout);
  return 0;
}
