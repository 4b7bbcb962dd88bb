// vad-train/vad_scene.h: labelled scenes for training and judging the voice activity detector.
// Speech clips (mono 16-bit PCM WAV, resampled to the detector's rate) are laid out with pauses,
// mixed with a synthetic noise at an SNR, scaled to a level in dBFS and quantised to 16 bits as
// the gain controller's input is; samples are floats in [-1, 1] (full scale 32767). Frames of F
// samples are labelled from the clean speech alone (vad_label_rule). All randomness comes from one
// seeded generator, so a seed gives the same scenes on every host. One thread.
#pragma once
#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

// Seeded generator with conversions of its own, so results do not depend on the C++ library.
struct vad_rng {
  std::mt19937 g;
  explicit vad_rng(uint32_t seed) : g(seed) {}
};
double vad_uniform(vad_rng &r);                       // [0, 1), 32 random bits
double vad_range(vad_rng &r, double lo, double hi);   // [lo, hi)
int vad_below(vad_rng &r, int n);                     // 0 .. n - 1
double vad_gauss(vad_rng &r);                         // N(0, 1), Box-Muller

// Noise kinds. Stationary: white, pink, brown, hum. Babble is a distant reverberant crowd; music
// is synthetic (melodies, chords, bass, drums); tv is one low-pass talker in a room, heard only
// behind a near talker (its speech is never labelled); keyboard is typing, street is traffic
// rumble with passing vehicles, wind is low-frequency gusts.
enum vad_noise {
  VAD_WHITE, VAD_PINK, VAD_BROWN, VAD_BABBLE, VAD_HUM, VAD_CLICKS,
  VAD_MUSIC, VAD_TV, VAD_KEYBOARD, VAD_STREET, VAD_WIND, VAD_NOISE_KINDS
};
const char *vad_noise_name(int kind);
bool vad_noise_stationary(int kind);

// A scene's talker level is the RMS of the frames whose block lies within this many dB of its
// loudest block; the SNR is that level over the noise's RMS.
constexpr double kLevelRangeDb = 40.0;

// Which frames are speech. Each utterance (one spoken clip) has its active level A, the mean energy
// of its detector blocks (previous and current frame) after ITU-T P.56 method B; a frame is speech
// when its block's clean energy is over A less belowDb, and for `hangover` frames after such a
// frame, the decay a detector still hears through its stacked context. Frames further under the
// active level are inaudible under most noises at the scenes' SNRs, and the hangover stays inside
// the detector's view: its stack holds the 2 vadContext = 6 frames before the current one.
struct vad_label_rule {
  double belowDb = 25.0;
  int hangover = 5;
};
// Variation of the talker's voice the scenes add (0: none, and no random draws for it, so the
// scenes are those without it). Every placed clip passes a random equaliser: a low shelf at
// 150 .. 600 Hz, a high shelf at 1.5 .. 4.5 kHz and a peak at 300 .. 4000 Hz (Q 0.7 .. 2), each
// of a gain uniform in +-eqDb: the spread of vocal tracts, mouths and microphones that unseen
// voices bring, so the network cannot learn the training voices' spectral envelopes.
struct vad_augment {
  double eqDb = 0.0;
};

// Biquad equaliser of the Audio EQ Cookbook (R. Bristow-Johnson) on v in place: low shelf, high
// shelf (both of slope S = 1) or peak of quality q, gain dB at f0 Hz (the shelves: dB at DC or
// at Nyquist, dB / 2 at f0).
enum { VAD_EQ_LOW_SHELF, VAD_EQ_HIGH_SHELF, VAD_EQ_PEAK };
void vad_eq(std::vector<float> &v, int type, double f0, double dB, double q, int fs);

// Active level of n block energies (vad_label_rule), 0 when all are 0.
double vad_active_level(const double *E, size_t n);

struct vad_scene {
  std::vector<float> x;        // mixture, frames x F samples
  std::vector<uint8_t> label;  // per frame: 1 speech, 0 non-speech
  std::vector<float> rel;      // per frame: dB of the clean speech block over its utterance's active level
  std::vector<float> blockSnr; // per frame: dB of the clean speech block over the noise's
  int kind = VAD_WHITE;        // noise type
  bool speech = false;         // false: noise alone
  double level = 0.0;          // dBFS RMS of the active speech, or of the noise alone
  double snr = 0.0;            // dB, speech scenes only
};

// Reads a mono 16-bit PCM WAV; false (with a message) when it is anything else.
bool vad_wav_read(const std::string &path, std::vector<float> &x, int &fs);
// Windowed-sinc resampling from fsIn to fsOut, low-pass at 0.95 of the lower Nyquist rate.
std::vector<float> vad_resample(const std::vector<float> &x, int fsIn, int fsOut);
// n samples of unit-RMS noise of one kind; babble and tv speak clips of `speech`.
std::vector<float> vad_noise_make(int kind, size_t n, int fs, const std::vector<std::vector<float>> &speech,
                                  vad_rng &r);
// One random scene, 3 to 7 s long: speech in noise (speech level -50 .. -10 dBFS; SNR -5 .. 30 dB,
// babble 0 .. 30 dB, tv 10 .. 30 dB; sometimes a step of the talker's level or a ramp of the
// noise's) or noise alone (-65 .. -10 dBFS; babble up to -30, music, street, keyboard up to
// -15 .. -20 dBFS; never tv); aug varies the talker's clips.
vad_scene vad_scene_make(const std::vector<std::vector<float>> &speech, int fs, int F, const vad_label_rule &rule,
                         vad_rng &r, const vad_augment &aug = vad_augment{});
// Scene of given clean speech in given noise (both already at their levels), quantised and
// labelled; speech and noise have the same length, a multiple of F. starts: the first sample of
// each utterance after the first (none: the whole track is one).
vad_scene vad_scene_mix(const std::vector<float> &speech, const std::vector<float> &noise, int F,
                        const std::vector<size_t> &starts, const vad_label_rule &rule);
