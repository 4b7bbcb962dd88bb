// aecagc-scene: writes a seeded synthetic two-channel scene (channel 0 microphone, channel 1
// loudspeaker reference, 16 kHz) for the runner's demo.
//   aecagc-scene [--seed N] [--seconds S] [--far-speech F --near-speech F] OUT.wav|OUT.flac
// The talkers are synthetic, or taken from two speech recordings of one sampling rate (for
// example made with espeak-ng), resampled to 16 kHz. Exit status 0, 1 on a failure (one
// message on standard error), 2 on bad usage.
#include <stdio.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "scene.h"

int main(int argc, char **argv) {
  uint32_t seed = 1;
  double seconds = 16;
  std::string out, farPath, nearPath;
  const char *usage = "usage: aecagc-scene [--seed N] [--seconds S] [--far-speech F --near-speech F] OUT.wav|OUT.flac\n";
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
    } else if ((a == "--far-speech" || a == "--near-speech") && i + 1 < argc) {
      (a == "--far-speech" ? farPath : nearPath) = argv[++i];
    } else if (out.empty() && !a.empty() && a[0] != '-') {
      out = a;
    } else {
      fputs(usage, stderr);
      return 2;
    }
  }
  if (out.empty() || farPath.empty() != nearPath.empty()) {
    fputs(usage, stderr);
    return 2;
  }
  std::string err;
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
