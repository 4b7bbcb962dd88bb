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

// xorshift32: the scenes' only source of randomness
struct scene_rng {
  uint32_t s;
  float next() {  // uniform in [-1, 1)
    s ^= s << 13;
    s ^= s >> 17;
    s ^= s << 5;
    return static_cast<float>(s >> 8) / 8388608.0f - 1.0f;
  }
  float unit() { return 0.5f * (next() + 1.0f); }  // [0, 1)
};

// Adds one synthetic talker over [from, to) seconds to out (rate fs), at rms level dbfs over
// its syllables; f0Base is the mean pitch in Hz. With consonants, most syllables open with a
// broadband fricative, as speech has (vowels alone leave the bins between harmonics unexcited).
void scene_talker(scene_rng &rnd, int fs, double f0Base, double from, double to, double dbfs, std::vector<float> &out,
                  bool consonants = false);

// Adds synthetic music over [from, to) seconds to out (rate fs) at rms level dbfs over the span:
// three voices of plucked harmonic notes on a pentatonic scale, on a seeded beat of 180-380 ms.
void scene_music(scene_rng &rnd, int fs, double from, double to, double dbfs, std::vector<float> &out);

// y = h * x, the first x.size() samples, by one real transform of a power of two.
std::vector<float> scene_convolve(const std::vector<float> &x, const std::vector<float> &h);

// nearEnd false leaves the near-end talker out: the microphone holds echo and noise only.
scene scene_make(uint32_t seed, double seconds, bool nearEnd = true);

// The same timeline with recorded talkers: far and near are mono speech at rate fsIn, resampled
// here to 16 kHz (scene_resample), levelled like the synthetic talkers and cut into the turns,
// from their start and looped when shorter than a turn.
scene scene_make_speech(uint32_t seed, double seconds, const std::vector<float> &far, const std::vector<float> &near,
                        int fsIn);

// x at fsIn resampled to fsOut by band-limited interpolation: a Hann-windowed sinc of 32 zero
// crossings with its cut-off at 0.45 of the lower rate, so nothing above the new Nyquist
// frequency folds back. Same rate: x unchanged.
std::vector<float> scene_resample(const std::vector<float> &x, int fsIn, int fsOut);

// Reads the first channel of an audio file and its rate; false with a reason in *err.
bool scene_read_mono(const std::string &path, std::vector<float> *x, int *fs, std::string *err);

// Writes the scene as one two-channel 16-bit file (WAV, or FLAC for a name ending in ".flac").
bool scene_write(const scene &s, const std::string &path, std::string *err);
