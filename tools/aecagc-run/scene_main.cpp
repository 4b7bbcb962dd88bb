// aecagc-scene: writes a seeded synthetic two-channel scene (channel 0 microphone, channel 1
// loudspeaker reference, 16 kHz) for the runner's demo.
//   aecagc-scene [--seed N] [--seconds S] OUT.wav|OUT.flac
// Exit status 0, 1 on a failure (one message on standard error), 2 on bad usage.
#include <stdio.h>
#include <stdlib.h>

#include <string>

#include "scene.h"

int main(int argc, char **argv) {
  uint32_t seed = 1;
  double seconds = 16;
  std::string out;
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
    } else if (out.empty() && !a.empty() && a[0] != '-') {
      out = a;
    } else {
      fprintf(stderr, "usage: aecagc-scene [--seed N] [--seconds S] OUT.wav|OUT.flac\n");
      return 2;
    }
  }
  if (out.empty()) {
    fprintf(stderr, "usage: aecagc-scene [--seed N] [--seconds S] OUT.wav|OUT.flac\n");
    return 2;
  }
  std::string err;
  if (!scene_write(scene_make(seed, seconds), out, &err)) {
    fprintf(stderr, "aecagc-scene: %s\n", err.c_str());
    return 1;
  }
  return 0;
}
