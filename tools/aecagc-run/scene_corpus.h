// aecagc-run/scene_corpus.h: the labelled scene corpus, seeded recordings with their truth for
// scoring echo cancellers (scene_eval.h). A scene has M microphones and R loudspeaker references
// at 16 kHz, full scale 1.0, every sample already on the 16-bit grid its capture file holds. Each
// microphone m hears: the echo of every reference r through its own room path h[m][r] (a direct
// delay of 0-120 ms, early reflections, an exponential tail of 50-300 ms to -60 dB, after the
// loudspeaker's high-pass and optional soft clipping), the near-end talker (reaching microphone m
// m x 3 samples late) and stationary or babble noise. With the truth kept apart (the echo and the
// clean near end per microphone), a scorer needs no detector of its own. Same parameters, same
// samples. Allocates; one thread per call; file failures return false with a reason in *err.
//
// The files of a scene NAME in a folder (written by scene_corpus_write, read by scene_corpus_read):
//   NAME.wav        the capture: 16-bit PCM, channels 0..M-1 the microphones, M..M+R-1 the
//                   references (the runner's default layout: microphones first, references last)
//   NAME.truth.wav  32-bit float: channels 0..M-1 the echo at each microphone, M..2M-1 the clean
//                   near end at each microphone; the noise is microphone - echo - near end
//   NAME.scene      the sidecar, a text of "key value..." lines ('#' starts a comment):
//     aecagc-scene 1            format version, first line
//     name NAME   kind KIND     KIND: far-only, near-only, double-talk, path-change, cold-start,
//                               mix-change (made only when asked for, never in the kinds' turn)
//     seed S      fs 16000      samples N      mics M      refs R
//     capture NAME.wav          truth NAME.truth.wav (names relative to the sidecar's folder)
//     far_dbfs F  near_dbfs F   talker levels over their syllables (reference / microphone)
//     echo_db G   delay_ms D    tail_ms T      clip C (0 none, else the clipping level in dBFS)
//     noise stationary|babble   snr_db S       (near-end level minus noise level)
//     stereo MODE               how several references relate: talkers (one far talker per
//                               loudspeaker, weakly correlated), panned-speech or panned-music
//                               (one programme panned and filtered into every loudspeaker,
//                               strongly correlated)
//     change_s C                the echo paths (path-change) or the mix of the references
//                               (mix-change) change at C seconds; -1: never
//     segment FROM TO LABEL     seconds [FROM, TO); LABEL: silence, far, near, double
// Unknown keys are skipped on reading, so later versions may add lines.
#pragma once
#include <stdint.h>

#include <string>
#include <vector>

// The corpus takes the first SCENE_KINDS kinds in turn; SCENE_MIX_CHANGE, a change of the
// references' stereo mix under fixed echo paths, is made only when asked for by name.
enum scene_kind { SCENE_FAR_ONLY, SCENE_NEAR_ONLY, SCENE_DOUBLE_TALK, SCENE_PATH_CHANGE, SCENE_COLD_START, SCENE_KINDS,
                  SCENE_MIX_CHANGE = SCENE_KINDS, SCENE_ALL_KINDS };
enum scene_stereo { SCENE_STEREO_TALKERS, SCENE_STEREO_PANNED_SPEECH, SCENE_STEREO_PANNED_MUSIC, SCENE_STEREOS };
enum scene_label { SCENE_SILENCE, SCENE_FAR, SCENE_NEAR, SCENE_DOUBLE, SCENE_LABELS };

struct scene_segment {
  double from = 0, to = 0;  // seconds
  int label = SCENE_SILENCE;
};

// Everything a scene is made from; scene_corpus_params draws it from a seed, a test may set it.
struct scene_params {
  uint32_t seed = 1;
  int kind = SCENE_DOUBLE_TALK;
  int mics = 1, refs = 1;
  double farDbfs = -20, nearDbfs = -30;  // talker rms over syllables
  double echoDb = -6;                    // echo power relative to the loudspeaker signal, dB
  double delayMs = 20, tailMs = 150;     // direct delay; tail decay time to -60 dB
  double clipDbfs = 0;                   // 0: linear loudspeaker; else c.tanh(x/c) at c = this level
  bool babble = false;                   // noise: babble of six talkers, else shaped stationary noise
  double snrDb = 40;                     // near-end level over noise level
  int stereo = SCENE_STEREO_TALKERS;     // how several references relate (scene_stereo)
};

struct labelled_scene {
  std::string name;
  scene_params p;
  int fs = 16000;
  double changeS = -1;  // seconds; -1: the paths never change
  std::vector<std::vector<float>> mic, ref;   // [channel][sample]
  std::vector<std::vector<float>> echo, near; // [microphone][sample]: the truth
  std::vector<scene_segment> segments;        // in time order, covering the scene
};

const char *scene_kind_name(int kind);          // "far-only", ..., "mix-change"; "?" out of range
int scene_kind_parse(const std::string &name);  // -1 unknown
const char *scene_stereo_name(int stereo);      // "talkers", "panned-speech", "panned-music"; "?"
int scene_stereo_parse(const std::string &name);  // -1 unknown
const char *scene_label_name(int label);

// Parameters of scene `index` of the corpus of seed `seed`: kind index % SCENE_KINDS (or `kind`
// when >= 0), levels, path, clipping and noise drawn from the pair (seed, index).
scene_params scene_corpus_params(uint32_t seed, int index, int kind = -1);
labelled_scene scene_corpus_make(const scene_params &p);
// "s<seed>-<index, 3 digits>-<kind>"
std::string scene_corpus_name(uint32_t seed, int index, int kind);

bool scene_corpus_write(const labelled_scene &s, const std::string &dir, std::string *err);
// path: the sidecar NAME.scene or the capture NAME.wav beside it.
bool scene_corpus_read(const std::string &path, labelled_scene *s, std::string *err);

// Reads any file libsndfile reads into channels, full scale 1.0 (16-bit PCM as x / 32768).
bool scene_read_channels(const std::string &path, std::vector<std::vector<float>> *ch, int *fs, std::string *err);
