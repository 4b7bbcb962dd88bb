// peers_speed: our whole front end (echo canceller + gain controller through the pipeline, as the
// engine drives it) beside the free peers on the same seeded input, each pinned to one core.
//   peers_speed [--seed N] [--mics M --refs R] [--silence S] [--reps R] [--cpu C]
//               [--aec-archive F] [--agc-archive F] [--frame N] [--tail MS]
// The input is the double-talk scene of the labelled corpus of aecagc-scene for the seed (far end
// alone, near end alone, double talk; M microphones, R references) followed by digital silence
// on every channel; with M or R above 1, give an echo canceller archive of that layout.
// A peer that cannot take the layout is reported and left out. Every runner processes it R times from
// a fresh instance, the runners taking turns; each frame's thread CPU time is read, and its least
// over the repetitions is kept (every pass computes the same, so the least is the frame's cost
// with the least disturbance from the rest of the machine). Real-time factor = input seconds /
// CPU seconds, for the speech part and the silence separately. A further R passes of ours read
// the clock around every transform (the objects are linked with -Wl,--wrap= on the
// transform functions) for the share of time spent in them.
#include <fcntl.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "peer.h"
#include "pipeline/aec_agc.h"
#include "scene_corpus.h"
#include "transform_wrap.h"

#ifndef PEERS_DEFAULT_AEC_ARCHIVE
#define PEERS_DEFAULT_AEC_ARCHIVE "aec_default.rbin"
#endif
#ifndef PEERS_DEFAULT_AGC_ARCHIVE
#define PEERS_DEFAULT_AGC_ARCHIVE "agc_default.rbin"
#endif

namespace {

const int kFs = 16000;
const int64_t kTurn = 10240;  // samples: 640 ms, a whole number of frames of 160, 256 and 512

struct options {
  uint32_t seed = 1;
  double silence = 30;
  int reps = 7, cpu = -1;
  std::string aec = PEERS_DEFAULT_AEC_ARCHIVE, agc = PEERS_DEFAULT_AGC_ARCHIVE;
  peer_options peer;
};

// The input: microphones and references, 16-bit interleaved, and the segments the report splits
// it into.
struct input {
  int mics = 1, refs = 1;
  std::vector<int16_t> mic, ref;  // mics and refs channels
  std::vector<int16_t> all;       // microphones then references: the capture layout of the pipeline
  int64_t n = 0;                  // sample frames
  int64_t speechEnd = 0;          // [0, speechEnd) the scene, then silence
  std::vector<std::pair<int64_t, int64_t>> loud;  // [from, to): far end alone or double talk
};

// speech: the scene; loud: far end alone and double talk; then all the silence, its first 2 s
// (smoothers still decaying) and its last 10 s (long settled, subnormal unless flushed)
enum { SEG_SPEECH, SEG_LOUD, SEG_SILENCE, SEG_SILENCE_START, SEG_SILENCE_END, SEGS };
const char *const kSegNames[SEGS] = {"speech", "loud", "all the silence", "first 2 s of silence",
                                     "last 10 s of silence"};

// One pass: the thread CPU time and the transforms (real and complex) of every frame.
struct pass {
  int frame = 0;                   // samples per channel per frame
  std::vector<int64_t> ns;         // per frame
  std::vector<int64_t> transforms;  // per frame
};

// A pass summed over the segments.
struct cost {
  int frame = 0;
  int64_t ns[SEGS] = {};          // thread CPU time of the frames starting in each segment
  int64_t samples[SEGS] = {};     // their samples per channel
  int64_t frames[SEGS] = {};
  int64_t transforms[SEGS] = {};  // transforms the frames made, real and complex
};

struct runner {
  const char *name;  // a peer set-up of peer_kind_parse, or ours
  int ours;          // 0 a peer, else one of the two below
};
const int kOurs = 1, kOursAec = 2;

int64_t thread_ns() {
  timespec t;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// A corpus sample (full scale 1.0, on the 16-bit grid) as the 16-bit value its file holds.
int16_t pcm16(float x) { return static_cast<int16_t>(std::max(-32768L, std::min(32767L, std::lround(32768.0f * x)))); }

input make_input(options *o) {
  scene_params p = scene_corpus_params(o->seed, 0, SCENE_DOUBLE_TALK);
  p.mics = o->peer.mics;
  p.refs = o->peer.refs;
  o->peer.delayMs = static_cast<int>(std::lround(p.delayMs));  // WebRTC is told the scene's latency
  const labelled_scene s = scene_corpus_make(p);
  input in;
  in.mics = p.mics;
  in.refs = p.refs;
  const int C = in.mics + in.refs;
  in.speechEnd = static_cast<int64_t>(s.mic[0].size());
  in.n = in.speechEnd + static_cast<int64_t>(o->silence * kFs);
  in.mic.assign(in.n * in.mics, 0);
  in.ref.assign(in.n * in.refs, 0);
  in.all.assign(in.n * C, 0);
  for (int64_t i = 0; i < in.speechEnd; i++) {
    for (int m = 0; m < in.mics; m++) in.mic[i * in.mics + m] = in.all[i * C + m] = pcm16(s.mic[m][i]);
    for (int r = 0; r < in.refs; r++) in.ref[i * in.refs + r] = in.all[i * C + in.mics + r] = pcm16(s.ref[r][i]);
  }
  for (const scene_segment &g : s.segments)
    if (g.label == SCENE_FAR || g.label == SCENE_DOUBLE)
      in.loud.push_back({static_cast<int64_t>(g.from * kFs), static_cast<int64_t>(g.to * kFs)});
  return in;
}

int64_t transforms_so_far() { return g_transforms.forward + g_transforms.inverse; }

cost summarise(const pass &p, const input &in) {
  cost c;
  c.frame = p.frame;
  for (size_t f = 0; f < p.ns.size(); f++) {
    const int64_t at = static_cast<int64_t>(f) * p.frame;
    const bool silent = at >= in.speechEnd;
    bool seg[SEGS] = {!silent, false, silent, silent && at < in.speechEnd + 2 * kFs, silent && at >= in.n - 10 * kFs};
    for (const auto &w : in.loud) seg[SEG_LOUD] = seg[SEG_LOUD] || (at >= w.first && at + p.frame <= w.second);
    for (int k = 0; k < SEGS; k++)
      if (seg[k]) {
        c.ns[k] += p.ns[f];
        c.samples[k] += p.frame;
        c.frames[k]++;
        c.transforms[k] += p.transforms[f];
      }
  }
  return c;
}

int sink(const void *, int len, void *user) {
  *static_cast<int64_t *>(user) += len;
  return 0;
}

// The pipeline's creation report goes to standard output; the table keeps it clean.
AEC_AGC *quiet_new(const char *aec, const char *agc) {
  fflush(stdout);
  const int saved = dup(1), null = open("/dev/null", O_WRONLY);
  if (null >= 0) dup2(null, 1);
  AEC_AGC *p = AEC_AGC_New(aec, agc);
  fflush(stdout);
  if (saved >= 0) dup2(saved, 1);
  if (saved >= 0) close(saved);
  if (null >= 0) close(null);
  return p;
}

// One runner in the middle of a pass: ours (the pipeline) or a peer.
struct instance {
  AEC_AGC *ours = nullptr;
  peer *p = nullptr;
  int bytes = 0;  // ours: bytes per frame
  int64_t at = 0;  // next frame's first sample
  int64_t bytesOut = 0;
  std::vector<int16_t> out;  // a peer's output frame
  pass c;
};

bool instance_open(instance *x, const options &o, const input &in, const runner &r, std::string *err) {
  *x = instance{};
  if (r.ours != 0) {
    x->ours = quiet_new(o.aec.c_str(), r.ours == kOurs ? o.agc.c_str() : nullptr);
    if (x->ours == nullptr) {
      *err = "the pipeline cannot be built from the archives";
      return false;
    }
    AEC_AGC_CbFuncRegister(x->ours, sink, sink, &x->bytesOut);
    x->c.frame = AEC_AGC_FrameSizeGet(x->ours);
    x->bytes = x->c.frame * AEC_AGC_BlockSize(x->ours);
    if (AEC_AGC_MicNum(x->ours) != in.mics || AEC_AGC_WavChan(x->ours) != in.mics + in.refs ||
        AEC_AGC_BlockSize(x->ours) != 2 * (in.mics + in.refs)) {
      *err = "the echo canceller archive is not set for " + std::to_string(in.mics) + " microphone(s) and " +
             std::to_string(in.refs) + " reference(s) of 16-bit samples";
      return false;
    }
    return true;
  }
  peer_kind k;
  peer_options po = o.peer;
  if (!peer_kind_parse(r.name, &k, &po)) {
    *err = "no such peer set-up";
    return false;
  }
  x->p = peer_new(k, po, err);
  if (x->p == nullptr) return false;
  x->c.frame = peer_frame(x->p);
  x->out.resize(static_cast<size_t>(x->c.frame) * in.mics);
  return true;
}

// Processes the frames that start before sample end (and end within the input).
bool instance_run(instance *x, const input &in, int64_t end, std::string *err) {
  const int F = x->c.frame;
  bool ok = true;
  for (; x->at < end && x->at + F <= in.n && ok; x->at += F) {
    const int64_t n0 = transforms_so_far(), t0 = thread_ns();
    if (x->ours != nullptr) AEC_AGC_Feed(x->ours, in.all.data() + (in.mics + in.refs) * x->at, x->bytes);
    else ok = peer_process(x->p, in.mic.data() + in.mics * x->at, in.ref.data() + in.refs * x->at, x->out.data(), err);
    const int64_t t1 = thread_ns();
    x->c.ns.push_back(t1 - t0);
    x->c.transforms.push_back(transforms_so_far() - n0);
  }
  if (ok && x->ours != nullptr && x->at >= end && x->bytesOut == 0) {
    *err = "the pipeline gave no output";
    ok = false;
  }
  return ok;
}

void instance_close(instance *x) {
  if (x->ours != nullptr) AEC_AGC_Delete(x->ours);  // it reports a null pipeline as a bad argument
  peer_delete(x->p);
  *x = instance{};
}

// Cost of one read of the wrappers' clock, ns: each timed transform adds two reads to the whole
// pass and about one to its own time.
double clock_read_ns() {
  const int kReads = 200000;
  const int64_t t0 = transform_clock_ns();
  int64_t sink = 0;
  for (int i = 0; i < kReads; i++) sink += transform_clock_ns() & 1;
  return static_cast<double>(transform_clock_ns() - t0 - (sink & 0)) / kReads;
}

double rtf(const cost &c, int seg) { return c.ns[seg] > 0 ? c.samples[seg] * 1e9 / kFs / c.ns[seg] : 0; }
// CPU time per 10 ms of input, µs
double us_per_10ms(const cost &c, int seg) { return c.samples[seg] > 0 ? c.ns[seg] / 1e3 / (c.samples[seg] / (kFs / 100.0)) : 0; }
double us_per_frame(const cost &c, int seg) { return c.frames[seg] > 0 ? c.ns[seg] / 1e3 / c.frames[seg] : 0; }

bool number(const char *s, double lo, double hi, double *v) {
  char *end = nullptr;
  *v = strtod(s, &end);
  return end != s && *end == '\0' && *v >= lo && *v <= hi;
}

bool parse(int argc, char **argv, options *o) {
  for (int i = 1; i < argc; i++) {
    const std::string a = argv[i];
    if (i + 1 >= argc) return false;
    const char *v = argv[++i];
    double d = 0;
    if (a == "--aec-archive") o->aec = v;
    else if (a == "--agc-archive") o->agc = v;
    else if (a == "--seed" && number(v, 0, 4294967295.0, &d)) o->seed = static_cast<uint32_t>(d);
    else if (a == "--mics" && number(v, 1, 8, &d)) o->peer.mics = static_cast<int>(d);
    else if (a == "--refs" && number(v, 1, 8, &d)) o->peer.refs = static_cast<int>(d);
    else if (a == "--silence" && number(v, 10, 600, &d)) o->silence = d;
    else if (a == "--reps" && number(v, 1, 1000, &d)) o->reps = static_cast<int>(d);
    else if (a == "--cpu" && number(v, 0, CPU_SETSIZE - 1, &d)) o->cpu = static_cast<int>(d);
    else if (a == "--frame" && number(v, 64, 4096, &d)) o->peer.frame = static_cast<int>(d);
    else if (a == "--tail" && number(v, 10, 2000, &d)) o->peer.tailMs = static_cast<int>(d);
    else return false;
  }
  return true;
}

}  // namespace

int main(int argc, char **argv) {
  options o;
  if (!parse(argc, argv, &o)) {
    fputs("usage: peers_speed [--seed N] [--mics M --refs R] [--silence S] [--reps R] [--cpu C]\n"
          "                   [--aec-archive F] [--agc-archive F] [--frame N] [--tail MS]\n", stderr);
    return 2;
  }
  if (o.cpu < 0) o.cpu = sched_getcpu();
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(o.cpu, &set);
  if (sched_setaffinity(0, sizeof set, &set) != 0) {
    fprintf(stderr, "peers_speed: cannot pin to cpu %d\n", o.cpu);
    return 1;
  }
  const input in = make_input(&o);
  // the first is ours as shipped; kSpeexPp and kWebrtc the peers it must beat
  const runner runners[] = {{"ours: aec + agc", kOurs}, {"ours: aec alone", kOursAec}, {"speex", 0},
                            {"speex-pp", 0}, {"webrtc", 0}, {"webrtc-agc", 0}, {"webrtc-ext", 0}};
  const int kSpeexPp = 3, kWebrtc = 4;
  const int R = sizeof runners / sizeof runners[0];
  std::vector<pass> least(R);  // each frame's least time over the repetitions
  std::vector<instance> x(R);
  std::string err;
  std::vector<std::string> left(R);  // why a peer is left out: it refused the layout
  for (int rep = 0; rep < o.reps; rep++) {
    const char *failed = nullptr;
    for (int r = 0; r < R && failed == nullptr; r++) {
      if (!left[r].empty()) continue;
      if (instance_open(&x[r], o, in, runners[r], &err)) continue;
      if (runners[r].ours != 0) failed = runners[r].name;
      else left[r] = err;
    }
    // the runners take turns every kTurn samples, so slow changes of the machine's load reach all alike
    for (int64_t end = kTurn; failed == nullptr && end < in.n + kTurn; end += kTurn)
      for (int r = 0; r < R && failed == nullptr; r++)
        if (left[r].empty() && !instance_run(&x[r], in, end, &err)) failed = runners[r].name;
    if (failed != nullptr) {
      fprintf(stderr, "peers_speed: %s: %s\n", failed, err.c_str());
      return 1;
    }
    for (int r = 0; r < R; r++) {
      if (!left[r].empty()) continue;
      const pass &c = x[r].c;
      if (rep == 0) least[r] = c;
      for (size_t f = 0; f < c.ns.size(); f++) least[r].ns[f] = std::min(least[r].ns[f], c.ns[f]);
      instance_close(&x[r]);
    }
  }
  std::vector<cost> best;
  for (int r = 0; r < R; r++) best.push_back(left[r].empty() ? summarise(least[r], in) : cost{});

  // the transform share: ours over the speech part with the clock read around every transform
  const double clk = clock_read_ns();
  double share = 0, bestTotal = 0;
  for (int rep = 0; rep < o.reps; rep++) {
    instance ours;
    if (!instance_open(&ours, o, in, runners[0], &err)) return 1;
    g_transforms = transform_tally{};
    g_transformTiming = true;
    const int64_t t0 = transform_clock_ns();
    instance_run(&ours, in, in.speechEnd, &err);
    const double total = static_cast<double>(transform_clock_ns() - t0);
    g_transformTiming = false;
    instance_close(&ours);
    const double calls = static_cast<double>(g_transforms.forward + g_transforms.inverse);
    const double inside = g_transforms.ns - calls * clk, whole = total - 2 * calls * clk;
    if (rep == 0 || whole < bestTotal) {
      bestTotal = whole;
      share = whole > 0 ? inside / whole : 0;
    }
  }

  printf("peers_speed: corpus seed %u, double-talk scene of %.0f s + %.0f s digital silence, 16 kHz,\n"
         "%d microphone(s), %d reference(s), cpu %d, least of %d repetitions\n"
         "aec archive %s\nagc archive %s\n"
         "SpeexDSP frame %d, tail %d ms; WebRTC 10 ms frames, stream delay %d ms (-ext: 128 ms filter, delay agnostic)\n\n",
         o.seed, static_cast<double>(in.speechEnd) / kFs, o.silence, in.mics, in.refs, o.cpu, o.reps, o.aec.c_str(),
         o.agc.c_str(), o.peer.frame, o.peer.tailMs, o.peer.delayMs);
  printf("%-16s %7s %11s %11s %14s\n", "", "frame", "speech RTF", "silence RTF", "us per 10 ms");
  for (int r = 0; r < R; r++) {
    if (!left[r].empty()) printf("%-16s left out: %s\n", runners[r].name, left[r].c_str());
    else printf("%-16s %7d %10.1fx %10.1fx %14.2f\n", runners[r].name, best[r].frame, rtf(best[r], SEG_SPEECH),
                rtf(best[r], SEG_SILENCE), us_per_10ms(best[r], SEG_SPEECH));
  }
  printf("\nours (aec + agc) against each, speech RTF ratio (above 1: ours faster):\n");
  for (int r = 2; r < R; r++)
    if (left[r].empty()) printf("  / %-12s %6.2f\n", runners[r].name, rtf(best[0], SEG_SPEECH) / rtf(best[r], SEG_SPEECH));
  double faster = 0;
  for (int r : {kSpeexPp, kWebrtc})
    if (left[r].empty()) faster = std::max(faster, rtf(best[r], SEG_SPEECH));
  if (faster > 0) printf("  / faster of speex-pp and webrtc: %.2f\n", rtf(best[0], SEG_SPEECH) / faster);

  printf("\ntransforms of ours (%s) per %g ms frame; %.1f %% of the time over the speech\n"
         "(aec + agc; the clock read around each call, %.1f ns, taken out):\n",
         transform_wrapped(), 1000.0 * best[0].frame / kFs, 100 * share, clk);
  for (int r = 0; r < 2; r++) {
    printf("  %-16s", runners[r].name);
    for (int k = 0; k < SEGS; k++)
      printf("  %s %.2f", kSegNames[k], best[r].frames[k] > 0 ? static_cast<double>(best[r].transforms[k]) / best[r].frames[k] : 0);
    printf("\n");
  }
  if (best[0].transforms[SEG_SPEECH] == 0) printf("  no call of the wrapped functions was seen: the processors use others\n");

  printf("\nours (aec + agc) per %g ms frame:\n", 1000.0 * best[0].frame / kFs);
  for (int k = SEG_LOUD; k < SEGS; k++)
    printf("  %-22s %8.2f us  (%.2f x loud)\n", kSegNames[k], us_per_frame(best[0], k),
           us_per_frame(best[0], k) / us_per_frame(best[0], SEG_LOUD));
  printf("  last 10 s / first 2 s of silence: %.2f\n",
         us_per_frame(best[0], SEG_SILENCE_END) / us_per_frame(best[0], SEG_SILENCE_START));
  return 0;
}
