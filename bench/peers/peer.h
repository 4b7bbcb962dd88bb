// bench/peers/peer.h: the free echo cancellers we compare against, driven through their public
// APIs on 16-bit interleaved PCM: SpeexDSP's multi-channel echo canceller (with or without its
// preprocessor per microphone) and WebRTC audio processing 0.3 (echo canceller + noise
// suppression, with or without adaptive digital gain control). One call processes one frame of
// peer_frame() samples per channel; the output has the microphones' channel count and lines up
// with the input sample for sample. Benchmark peers only: nothing of the product links this.
// Creation and processing allocate inside the peer libraries; one thread per peer. Failures
// return null or false with a one-line reason in *err.
#pragma once
#include <stdint.h>

#include <string>
#include <vector>

enum peer_kind {
  PEER_SPEEX,          // "speex": speex_echo_cancellation alone
  PEER_SPEEX_PP,       // "speex-pp": then speex_preprocess_run per microphone, echo state attached
  PEER_WEBRTC_NS,      // "webrtc": AudioProcessing with echo cancellation + noise suppression
  PEER_WEBRTC_NS_AGC,  // "webrtc-agc": the same + adaptive digital gain control
  PEER_KINDS
};

struct peer_options {
  int fs = 16000;             // Hz, both peers take 8000 or 16000 here
  int mics = 1, refs = 1;     // interleaved channels of the microphone and the reference input
  int frame = 512;            // SpeexDSP: samples per channel per frame (WebRTC: always 10 ms)
  int tailMs = 256;           // SpeexDSP: filter length in ms (our default canceller: 16 x 16 ms)
  int delayMs = 0;            // WebRTC: set_stream_delay_ms, the render-to-capture delay outside
                              // the acoustic path; 0 for files whose channels were captured together
  // WebRTC's optional echo canceller settings, off as AudioProcessing::Create() leaves them: the
  // 128 ms filter instead of 48 ms (twice the cost), and a delay found from the signals instead
  // of the reported one (the "-ext" set-ups turn both on)
  bool extendedFilter = false;
  bool delayAgnostic = false;
};

struct peer;

const char *peer_name(peer_kind k);                  // "speex", "speex-pp", "webrtc", "webrtc-agc"
// A set-up by name: a peer_name, or "webrtc-ext" / "webrtc-agc-ext" for WebRTC with the extended
// filter and the delay-agnostic mode on (set in *o, the rest of *o kept). False for other names.
bool peer_kind_parse(const std::string &s, peer_kind *k, peer_options *o);
peer *peer_new(peer_kind k, const peer_options &o, std::string *err);
int peer_frame(const peer *p);                       // samples per channel per peer_process call
// mic: frame x mics, ref: frame x refs interleaved samples; out: frame x mics (may be mic).
bool peer_process(peer *p, const int16_t *mic, const int16_t *ref, int16_t *out, std::string *err);
void peer_delete(peer *p);                           // accepts null

// Whole signals of n sample frames (the last frame padded with zeros, the output cut back to n).
bool peer_run(peer_kind k, const peer_options &o, const std::vector<int16_t> &mic, const std::vector<int16_t> &ref,
              int64_t n, std::vector<int16_t> *out, std::string *err);
