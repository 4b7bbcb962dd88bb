// aecagc-run/scene.h: seeded synthetic recordings for the runner's demo and tests. A scene is a
// two-channel capture at 16 kHz: channel 0 the microphone (near-end talker, the far-end talker's
// echo through a room-like path, and a noise floor), channel 1 the loudspeaker reference (the
// far-end talker). The talkers are speech-like: glottal pulse trains with a wandering pitch
// through three formant resonators, in syllables of 120 to 300 ms with pauses. The timeline in
// quarters of the duration: far end alone, near end alone, double talk, near end alone.
// Same seed and duration, same samples. Full scale 1.0. Allocates; one thread per call.
#pragma once
#include <stdint.h>

#include <string>
#include <vector>

struct scene {
  int fs = 16000;
  std::vector<float> mic, ref;  // the two channels
  std::vector<float> near;      // the near-end talker alone, as it reaches the microphone
  std::vector<float> echo;      // the echo alone, as it reaches the microphone
  double farAlone[2] = {0, 0};    // seconds [from, to): the far end talks alone
  double doubleTalk[2] = {0, 0};  // seconds [from, to): both talk
};

// nearEnd false leaves the near-end talker out: the microphone holds echo and noise only.
scene scene_make(uint32_t seed, double seconds, bool nearEnd = true);

// Writes the scene as one two-channel 16-bit file (WAV, or FLAC for a name ending in ".flac").
bool scene_write(const scene &s, const std::string &path, std::string *err);
