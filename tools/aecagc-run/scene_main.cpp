// aecagc-scene: writes a seeded synthetic two-channel scene (channel 0 microphone, channel 1
// loudspeaker reference, 16 kHz) for the runner's demo, or a labelled corpus for scoring.
//   aecagc-scene [--seed N] [--seconds S] [--far-speech F --near-speech F] OUT.wav|OUT.flac
//   aecagc-scene --corpus DIR [--seed N] [--count N] [--kind K] [--mics M] [--refs R]
//                [--stereo talkers|panned-speech|panned-music]
// The demo's talkers are synthetic, or taken from two speech recordings of one sampling rate
// (for example made with espeak-ng), resampled to 16 kHz. The corpus writes `count` scenes
// (default 10) of the corpus seed into DIR (made when missing): for scene i, NAME.wav, NAME.truth.wav and the
// sidecar NAME.scene (formats in scene_corpus.h), NAME = s<seed>-<i>-<kind>, the kinds in turn
// (far-only, near-only, double-talk, path-change, cold-start) unless --kind picks one (also
// mix-change: the references' mix changes halfway under fixed echo paths); --stereo says how
// several references relate (default talkers: one far talker per loudspeaker). The list of
// sidecars goes to standard output. Exit status 0, 1 on a failure (one message on standard
// error), 2 on bad usage.
#include <stdio.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "scene.h"
#include "scene_corpus.h"

int main(int argc, char **argv) {
  uint32_t seed = 1;
  double seconds = 16;
  std::string out, farPath, nearPath, corpus;
  int count = 10, kind = -1, mics = 1, refs = 1, stereo = SCENE_STEREO_TALKERS;
  const char *usage =
      "usage: aecagc-scene [--seed N] [--seconds S] [--far-speech F --near-speech F] OUT.wav|OUT.flac\n"
      "       aecagc-scene --corpus DIR [--seed N] [--count N] [--kind K] [--mics M] [--refs R]\n"
      "                    [--stereo talkers|panned-speech|panned-music]\n"
      "kinds: far-only near-only double-talk path-change cold-start mix-change\n";
  for (int i = 1; i < argc; i++) {
    const std::string a = argv[i];
    if ((a == "--seed" || a == "--seconds") && i + 1 < argc) {
      const char *v = argv[++i];
      char *end = nullptr;
      const double d = strtod(v, &end);
      if (end == v || *end != '\0' || d < 0 || (a == "--seconds" && (d < 1 || d > 600))) {
        fprintf(stderr, "aecagc-scene: bad value %s for %s\n", v, a.c_str());
        return 2;
      }
      if (a == "--seed") seed = static_cast<uint32_t>(d);
      else seconds = d;
    } else if ((a == "--count" || a == "--mics" || a == "--refs") && i + 1 < argc) {
      const char *v = argv[++i];
      char *end = nullptr;
      const long k = strtol(v, &end, 10);
      if (end == v || *end != '\0' || k < 1 || k > (a == "--count" ? 100000 : 8)) {
        fprintf(stderr, "aecagc-scene: bad value %s for %s\n", v, a.c_str());
        return 2;
      }
      (a == "--count" ? count : a == "--mics" ? mics : refs) = static_cast<int>(k);
    } else if (a == "--kind" && i + 1 < argc) {
      kind = scene_kind_parse(argv[++i]);
      if (kind < 0) {
        fprintf(stderr, "aecagc-scene: unknown kind %s\n", argv[i]);
        return 2;
      }
    } else if (a == "--stereo" && i + 1 < argc) {
      stereo = scene_stereo_parse(argv[++i]);
      if (stereo < 0) {
        fprintf(stderr, "aecagc-scene: unknown stereo mode %s\n", argv[i]);
        return 2;
      }
    } else if (a == "--corpus" && i + 1 < argc) {
      corpus = argv[++i];
    } else if ((a == "--far-speech" || a == "--near-speech") && i + 1 < argc) {
      (a == "--far-speech" ? farPath : nearPath) = argv[++i];
    } else if (out.empty() && !a.empty() && a[0] != '-') {
      out = a;
    } else {
      fputs(usage, stderr);
      return 2;
    }
  }
  std::string err;
  if (!corpus.empty() && out.empty() && farPath.empty() && nearPath.empty()) {
    if (mkdir(corpus.c_str(), 0777) != 0 && errno != EEXIST) {
      fprintf(stderr, "aecagc-scene: cannot make %s: %s\n", corpus.c_str(), strerror(errno));
      return 1;
    }
    for (int i = 0; i < count; i++) {
      scene_params p = scene_corpus_params(seed, i, kind);
      p.mics = mics;
      p.refs = refs;
      p.stereo = stereo;
      labelled_scene s = scene_corpus_make(p);
      s.name = scene_corpus_name(seed, i, p.kind);
      if (!scene_corpus_write(s, corpus, &err)) {
        fprintf(stderr, "aecagc-scene: %s\n", err.c_str());
        return 1;
      }
      printf("%s/%s.scene\n", corpus.c_str(), s.name.c_str());
    }
    return 0;
  }
  if (out.empty() || !corpus.empty() || farPath.empty() != nearPath.empty()) {
    fputs(usage, stderr);
    return 2;
  }
  scene s;
  if (farPath.empty()) {
    s = scene_make(seed, seconds);
  } else {
    std::vector<float> far, near;
    int fsFar = 0, fsNear = 0;
    if (!scene_read_mono(farPath, &far, &fsFar, &err) || !scene_read_mono(nearPath, &near, &fsNear, &err)) {
      fprintf(stderr, "aecagc-scene: %s\n", err.c_str());
      return 1;
    }
    if (fsFar != fsNear) {
      fprintf(stderr, "aecagc-scene: %s is at %d Hz, %s at %d Hz\n", farPath.c_str(), fsFar, nearPath.c_str(), fsNear);
      return 1;
    }
    s = scene_make_speech(seed, seconds, far, near, fsFar);
  }
  if (!scene_write(s, out, &err)) {
    fprintf(stderr, "aecagc-scene: %s\n", err.c_str());
    return 1;
  }
  return 0;
}
