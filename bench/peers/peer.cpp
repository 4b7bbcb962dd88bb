// The peer echo cancellers behind one record: SpeexDSP's and WebRTC's.
#include "peer.h"

#include <speex/speex_echo.h>
#include <speex/speex_preprocess.h>

#include <algorithm>
#include <memory>

#include <webrtc/common.h>
#include <webrtc/modules/audio_processing/include/audio_processing.h>
#include <webrtc/modules/interface/module_common_types.h>

// Runs either echo canceller behind one handle, so a caller feeds interleaved 16-bit frames
// without knowing which library works. peer_new checks the options, then speex_open or webrtc_open
// builds the library state and fixes the frame size. peer_process then picks the path by whether
// the echo state exists. Adaptive filters live in the handle between calls, so frames must arrive
// in time order, microphone and reference together. peer_run wraps the whole sequence for a
// complete signal, and peer_delete also cleans up a half-opened handle.
struct peer {
  peer_kind kind = PEER_SPEEX;
  peer_options o;
  int frame = 0;  // samples per channel per call
  SpeexEchoState *echo = nullptr;
  // Filled for PEER_SPEEX_PP and empty otherwise, so its size alone decides whether speex_process
  // post-processes.
  std::vector<SpeexPreprocessState *> pre;  // one per microphone
  std::vector<int16_t> chan;                // one microphone's frame for the preprocessor
  webrtc::AudioProcessing *apm = nullptr;
  // Null for the Speex kinds. webrtc_open allocates both once and each call overwrites their
  // samples.
  std::unique_ptr<webrtc::AudioFrame> capture, render;
};

namespace {

// Indexed by peer_kind, so the order must follow the enum; both peer_name and peer_kind_parse rely
// on it.
const char *const kNames[PEER_KINDS] = {"speex", "speex-pp", "webrtc", "webrtc-agc"};

bool speex_open(peer *p, std::string *err) {
  const peer_options &o = p->o;
  p->frame = o.frame;
  // Widened to 64 bits before multiplying, so a long tail cannot overflow int in the product. 256
  // ms at 16000 Hz gives 256 * 16000 / 1000 = 4096 taps.
  const int taps = static_cast<int>(static_cast<int64_t>(o.tailMs) * o.fs / 1000);  // filter length, samples
  p->echo = speex_echo_state_init_mc(o.frame, taps, o.mics, o.refs);
  if (p->echo == nullptr) {
    *err = "speex_echo_state_init_mc failed";
    return false;
  }
  int rate = o.fs;
  speex_echo_ctl(p->echo, SPEEX_ECHO_SET_SAMPLING_RATE, &rate);
  if (p->kind != PEER_SPEEX_PP) return true;
  p->chan.resize(static_cast<size_t>(o.frame));
  for (int m = 0; m < o.mics; m++) {
    SpeexPreprocessState *s = speex_preprocess_state_init(o.frame, o.fs);
    if (s == nullptr) {
      *err = "speex_preprocess_state_init failed";
      return false;
    }
    // Stored as soon as it exists, so that peer_delete frees it if a later microphone's state
    // cannot be created.
    p->pre.push_back(s);
    int on = 1;
    speex_preprocess_ctl(s, SPEEX_PREPROCESS_SET_DENOISE, &on);
    // residual echo suppression from the canceller's own estimate of what it left behind
    speex_preprocess_ctl(s, SPEEX_PREPROCESS_SET_ECHO_STATE, p->echo);
  }
  return true;
}

// Cancels echo over all microphones at once, then pulls each channel out of the interleaved
// output, preprocesses it and puts it back. With 2 microphones, sample 3 of microphone 1 is at
// out[3 * 2 + 1] = out[7].
bool speex_process(peer *p, const int16_t *mic, const int16_t *ref, int16_t *out) {
  speex_echo_cancellation(p->echo, mic, ref, out);
  const int M = p->o.mics, N = p->frame;
  for (int m = 0; m < static_cast<int>(p->pre.size()); m++) {
    for (int n = 0; n < N; n++) p->chan[n] = out[n * M + m];
    speex_preprocess_run(p->pre[m], p->chan.data());
    for (int n = 0; n < N; n++) out[n * M + m] = p->chan[n];
  }
  return true;
}

// One 10 ms AudioFrame of the given channel count.
std::unique_ptr<webrtc::AudioFrame> audio_frame(int fs, int chans) {
  std::unique_ptr<webrtc::AudioFrame> f(new webrtc::AudioFrame());
  f->sample_rate_hz_ = fs;
  f->num_channels_ = chans;
  f->samples_per_channel_ = static_cast<size_t>(fs / 100);
  return f;
}

bool webrtc_open(peer *p, std::string *err) {
  const peer_options &o = p->o;
  p->frame = o.fs / 100;
  // An AudioFrame holds a fixed sample array, and webrtc_process copies into it unchecked; this
  // test keeps the wider of the two streams within it.
  if (static_cast<size_t>(p->frame) * std::max(o.mics, o.refs) > webrtc::AudioFrame::kMaxDataSizeSamples) {
    *err = "too many channels for a WebRTC audio frame";
    return false;
  }
  webrtc::Config config;
  config.Set<webrtc::ExtendedFilter>(new webrtc::ExtendedFilter(o.extendedFilter));
  config.Set<webrtc::DelayAgnostic>(new webrtc::DelayAgnostic(o.delayAgnostic));
  // the analog-volume gain controller would drive a microphone volume that a file does not have
  config.Set<webrtc::ExperimentalAgc>(new webrtc::ExperimentalAgc(false));
  p->apm = webrtc::AudioProcessing::Create(config);
  if (p->apm == nullptr) {
    *err = "webrtc::AudioProcessing::Create failed";
    return false;
  }
  webrtc::ProcessingConfig pc;
  pc.input_stream() = webrtc::StreamConfig(o.fs, o.mics);
  pc.output_stream() = webrtc::StreamConfig(o.fs, o.mics);
  pc.reverse_input_stream() = webrtc::StreamConfig(o.fs, o.refs);
  pc.reverse_output_stream() = webrtc::StreamConfig(o.fs, o.refs);
  // From here the first non-zero code skips the remaining steps and is the one reported.
  int r = p->apm->Initialize(pc);
  if (r == 0) r = p->apm->echo_cancellation()->Enable(true);
  if (r == 0) r = p->apm->noise_suppression()->Enable(true);
  if (r == 0 && p->kind == PEER_WEBRTC_NS_AGC) r = p->apm->gain_control()->set_mode(webrtc::GainControl::kAdaptiveDigital);
  if (r == 0 && p->kind == PEER_WEBRTC_NS_AGC) r = p->apm->gain_control()->Enable(true);
  if (r != 0) {
    *err = "WebRTC audio processing set-up failed with " + std::to_string(r);
    return false;
  }
  p->capture = audio_frame(o.fs, o.mics);
  p->render = audio_frame(o.fs, o.refs);
  return true;
}

bool webrtc_process(peer *p, const int16_t *mic, const int16_t *ref, int16_t *out, std::string *err) {
  const size_t N = static_cast<size_t>(p->frame);
  std::copy(ref, ref + N * p->o.refs, p->render->data_);
  std::copy(mic, mic + N * p->o.mics, p->capture->data_);
  // The reference goes in before the microphone frame it may have leaked into, so the canceller
  // has it at hand. The delay must be set again before every ProcessStream call while echo
  // cancellation is on.
  int r = p->apm->AnalyzeReverseStream(p->render.get());
  if (r == 0) r = p->apm->set_stream_delay_ms(p->o.delayMs);
  if (r == 0) r = p->apm->ProcessStream(p->capture.get());
  if (r != 0) {
    *err = "WebRTC audio processing failed with " + std::to_string(r);
    return false;
  }
  // Reached on success only; after a failure out keeps its earlier contents.
  std::copy(p->capture->data_, p->capture->data_ + N * p->o.mics, out);
  return true;
}

}  // namespace

const char *peer_name(peer_kind k) { return k >= 0 && k < PEER_KINDS ? kNames[k] : "?"; }

bool peer_kind_parse(const std::string &s, peer_kind *k, peer_options *o) {
  const std::string ext = "-ext";
  const bool extended = s.size() > ext.size() && s.compare(s.size() - ext.size(), ext.size(), ext) == 0;
  const std::string base = extended ? s.substr(0, s.size() - ext.size()) : s;
  // The suffix counts for the WebRTC kinds only: "webrtc-ext" matches as "webrtc", while
  // "speex-ext" is refused. On false neither *k nor *o has been changed.
  for (int i = 0; i < PEER_KINDS; i++)
    if (base == kNames[i] && (!extended || i == PEER_WEBRTC_NS || i == PEER_WEBRTC_NS_AGC)) {
      *k = static_cast<peer_kind>(i);
      if (extended) o->extendedFilter = o->delayAgnostic = true;
      return true;
    }
  return false;
}

peer *peer_new(peer_kind k, const peer_options &o, std::string *err) {
  // All options are checked for every kind, even those the chosen library does not use, such as
  // frame for WebRTC. Both accepted rates divide evenly by 100, which gives whole 10 ms frames of
  // 80 or 160 samples.
  if (k < 0 || k >= PEER_KINDS || o.mics < 1 || o.refs < 1 || (o.fs != 8000 && o.fs != 16000) || o.frame < 1 ||
      o.tailMs < 1 || o.delayMs < 0) {
    *err = "bad peer options";
    return nullptr;
  }
  peer *p = new peer;
  p->kind = k;
  p->o = o;
  const bool ok = k == PEER_SPEEX || k == PEER_SPEEX_PP ? speex_open(p, err) : webrtc_open(p, err);
  if (!ok) {
    peer_delete(p);
    return nullptr;
  }
  return p;
}

int peer_frame(const peer *p) { return p->frame; }

bool peer_process(peer *p, const int16_t *mic, const int16_t *ref, int16_t *out, std::string *err) {
  return p->echo != nullptr ? speex_process(p, mic, ref, out) : webrtc_process(p, mic, ref, out, err);
}

void peer_delete(peer *p) {
  if (p == nullptr) return;
  // The preprocessors go first because they hold a pointer to the echo state.
  for (SpeexPreprocessState *s : p->pre) speex_preprocess_state_destroy(s);
  if (p->echo != nullptr) speex_echo_state_destroy(p->echo);
  delete p->apm;
  delete p;
}

bool peer_run(peer_kind k, const peer_options &o, const std::vector<int16_t> &mic, const std::vector<int16_t> &ref,
              int64_t n, std::vector<int16_t> *out, std::string *err) {
  if (n < 0 || mic.size() < static_cast<size_t>(n) * o.mics || ref.size() < static_cast<size_t>(n) * o.refs) {
    *err = "input shorter than its length";
    return false;
  }
  peer *p = peer_new(k, o, err);
  if (p == nullptr) return false;
  const int64_t F = peer_frame(p);
  // Rounds up to whole frames: n = 1000 with F = 512 gives 2 frames, 1024 samples with 24 of
  // padding. n = 0 gives no frames and an empty output.
  const int64_t frames = (n + F - 1) / F;
  std::vector<int16_t> m(static_cast<size_t>(frames * F * o.mics), 0), r(static_cast<size_t>(frames * F * o.refs), 0);
  std::copy(mic.begin(), mic.begin() + n * o.mics, m.begin());
  std::copy(ref.begin(), ref.begin() + n * o.refs, r.begin());
  out->assign(m.size(), 0);
  bool ok = true;
  for (int64_t f = 0; f < frames && ok; f++)
    ok = peer_process(p, m.data() + f * F * o.mics, r.data() + f * F * o.refs, out->data() + f * F * o.mics, err);
  peer_delete(p);
  // Also done after a failed frame, so out then has full length with zeros from that frame on.
  out->resize(static_cast<size_t>(n * o.mics));
  return ok;
}
