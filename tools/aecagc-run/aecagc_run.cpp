// The offline runner: command line, input mapping, engine drive, outputs and summary.
#include "aecagc_run.h"

#include <cjson/cJSON.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "aec/aec_api.h"
#include "aec/aec_cfg.h"
#include "agc/agc_api.h"
#include "dsp/dsp_pcm.h"
#include "engine/aec_agc_engine.h"
#include "engine/errcode_msg.h"
#include "pipeline/aec_agc.h"
#include "run_plot.h"
#include "run_stats.h"
#include "run_wav.h"
#include "toolkit/cfg_text.h"
#include "toolkit/rbin.h"

#ifndef AECAGC_RUN_DEFAULT_AEC_ARCHIVE
#define AECAGC_RUN_DEFAULT_AEC_ARCHIVE "aec_default.rbin"
#endif
#ifndef AECAGC_RUN_DEFAULT_AGC_ARCHIVE
#define AECAGC_RUN_DEFAULT_AGC_ARCHIVE "agc_default.rbin"
#endif

namespace {

const int64_t kChunkFrames = 1024;       // sample frames read and fed per engine call
const double kProgressMinSeconds = 10;   // shorter inputs get no progress bar
const int kProgressWidth = 40;           // characters of the bar
const int kMaxPadFrames = 16;            // zero frames after the input: the voip stream lags by
                                         // at most one gain-controller frame plus one re-blocking

volatile sig_atomic_t g_interrupted = 0;
void on_signal(int) { g_interrupted = 1; }

struct options {
  std::string input, micFile, refFile;
  std::string micList, refList;  // comma-separated channel numbers of INPUT
  std::string aecArchive = AECAGC_RUN_DEFAULT_AEC_ARCHIVE;
  std::string agcArchive = AECAGC_RUN_DEFAULT_AGC_ARCHIVE;
  std::string outDir = ".", aecOut, voipOut, plot;
  bool verbose = false;
};

const char kUsage[] =
    "usage: aecagc-run [options] INPUT\n"
    "       aecagc-run [options] --mic-file MIC --ref-file REF\n"
    "Runs a recording through the echo canceller and the gain controller and writes the\n"
    "echo-cancelled (aec) and the gain-controlled (voip) stream as WAV files.\n"
    "  INPUT              one file holding the microphone and reference channels\n"
    "  --mic LIST         channels of INPUT that are microphones, from 0, comma-separated\n"
    "                     (default: the first micChan of the archive's channels)\n"
    "  --ref LIST         channels of INPUT that are references (default: the last refChan)\n"
    "  --mic-file FILE    microphone file, micChan channels\n"
    "  --ref-file FILE    reference (loudspeaker) file, refChan channels\n"
    "  --aec-archive FILE echo canceller archive (default " AECAGC_RUN_DEFAULT_AEC_ARCHIVE ")\n"
    "  --agc-archive FILE gain controller archive (default " AECAGC_RUN_DEFAULT_AGC_ARCHIVE ")\n"
    "  -o, --out-dir DIR  folder of the outputs, made when missing (default .)\n"
    "  --aec-out FILE     aec stream (default DIR/NAME.aec.wav)\n"
    "  --voip-out FILE    voip stream (default DIR/NAME.voip.wav)\n"
    "  --plot FILE        SVG picture of the envelopes with the far-end activity\n"
    "  --verbose          show the library's own diagnostics\n"
    "Input files: any format libsndfile reads (WAV, FLAC, ...), at the archive's sampling rate.\n";

// One message line on err; the caller returns the status.
int fail(FILE *err, const std::string &msg, int status = 1) {
  fprintf(err, "aecagc-run: %s\n", msg.c_str());
  return status;
}

bool parse_args(int argc, char **argv, options *o, std::string *msg, bool *help) {
  *help = false;
  for (int i = 1; i < argc; i++) {
    const std::string a = argv[i];
    std::string *target = nullptr;
    if (a == "-h" || a == "--help") {
      *help = true;
      return true;
    }
    if (a == "--verbose") {
      o->verbose = true;
      continue;
    }
    if (a == "--mic") target = &o->micList;
    else if (a == "--ref") target = &o->refList;
    else if (a == "--mic-file") target = &o->micFile;
    else if (a == "--ref-file") target = &o->refFile;
    else if (a == "--aec-archive") target = &o->aecArchive;
    else if (a == "--agc-archive") target = &o->agcArchive;
    else if (a == "-o" || a == "--out-dir") target = &o->outDir;
    else if (a == "--aec-out") target = &o->aecOut;
    else if (a == "--voip-out") target = &o->voipOut;
    else if (a == "--plot") target = &o->plot;
    if (target != nullptr) {
      if (i + 1 >= argc) {
        *msg = a + " needs a value (see --help)";
        return false;
      }
      *target = argv[++i];
      continue;
    }
    if (a.size() > 1 && a[0] == '-') {
      *msg = "unknown option " + a + " (see --help)";
      return false;
    }
    if (!o->input.empty()) {
      *msg = "more than one input file (see --help)";
      return false;
    }
    o->input = a;
  }
  const bool pair = !o->micFile.empty() || !o->refFile.empty();
  if (pair && (o->micFile.empty() || o->refFile.empty())) {
    *msg = "--mic-file and --ref-file go together (see --help)";
    return false;
  }
  if (pair == !o->input.empty()) {
    *msg = pair ? "give either INPUT or --mic-file and --ref-file (see --help)" : "no input file (see --help)";
    return false;
  }
  if (pair && (!o->micList.empty() || !o->refList.empty())) {
    *msg = "--mic and --ref name channels of a single INPUT (see --help)";
    return false;
  }
  return true;
}

// "0,2" -> {0, 2}; false on anything but non-negative numbers.
bool parse_list(const std::string &s, std::vector<int> *v) {
  v->clear();
  size_t pos = 0;
  while (pos <= s.size()) {
    const size_t comma = std::min(s.find(',', pos), s.size());
    const std::string item = s.substr(pos, comma - pos);
    if (item.empty() || item.size() > 6 || item.find_first_not_of("0123456789") != std::string::npos) return false;
    v->push_back(atoi(item.c_str()));
    pos = comma + 1;
  }
  return !v->empty();
}

std::string list_text(const std::vector<int> &v) {
  std::string s;
  for (int c : v) s += (s.empty() ? "" : ",") + std::to_string(c);
  return s;
}

// File name without folder and extension: "a/b/scene.flac" -> "scene".
std::string stem(const std::string &path) {
  const size_t slash = path.rfind('/');
  std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  const size_t dot = base.rfind('.');
  if (dot != std::string::npos && dot > 0) base.resize(dot);
  return base.empty() ? "out" : base;
}

// Standard output and error go to /dev/null while the library prints its creation diagnostics.
struct quiet {
  int saved[2] = {-1, -1};
};

void quiet_begin(quiet *q, bool verbose, FILE *out, FILE *err) {
  fflush(out);
  fflush(err);
  fflush(stdout);
  fflush(stderr);
  if (verbose) return;
  const int null = open("/dev/null", O_WRONLY);
  if (null < 0) return;
  for (int fd = 1; fd <= 2; fd++) {
    q->saved[fd - 1] = dup(fd);
    dup2(null, fd);
  }
  close(null);
}

void quiet_end(quiet *q) {
  fflush(stdout);
  fflush(stderr);
  for (int fd = 1; fd <= 2; fd++) {
    if (q->saved[fd - 1] < 0) continue;
    dup2(q->saved[fd - 1], fd);
    close(q->saved[fd - 1]);
    q->saved[fd - 1] = -1;
  }
}

// The archive opens and its configuration entry parses; otherwise the processors would quietly
// fall back to built-in defaults that do not describe the recording.
bool archive_usable(const std::string &path, const char *entry, std::string *why) {
  if (access(path.c_str(), R_OK) != 0) {
    *why = "cannot open archive " + path + ": " + strerror(errno);
    return false;
  }
  rbin *r = rbin_new();
  bool ok = r != nullptr && rbin_open(r, path.c_str()) == 0;
  if (!ok) {
    *why = path + " is not a resource archive";
  } else {
    rbin_item *item = rbin_load(r, entry, static_cast<int32_t>(strlen(entry)));
    cfg_text *p = item != nullptr ? cfg_text_new() : nullptr;
    ok = p != nullptr && cfg_text_set(p, "pwd", 3, ".", 1) == 0 &&
         cfg_text_parse(p, item->data->data, item->data->len) == 0;
    if (!ok) *why = path + (item == nullptr ? " has no entry " : " has an unreadable entry ") + entry;
    cfg_text_delete(p);
  }
  rbin_delete(r);
  return ok;
}

// Without microphones there is nothing to process; without references the echo canceller hands
// the pipeline no voice-call frame, so the gain controller never runs and the voip stream stays
// empty. Both are refused before the engine is made, whose creation may fail for either.
bool channels_usable(const std::string &aecArchive, std::string *why) {
  aec_cfg cfg;
  aecCfgDefaultInit(&cfg);
  aecCfgLoad(&cfg, aecArchive.c_str());
  if (cfg.micChan < 1) *why = aecArchive + " has no microphone channels (micChan = 0): there is nothing to process";
  else if (cfg.refChan < 1)
    *why = aecArchive + " has no reference channels (refChan = 0): an archive without references gives no voip stream";
  else return true;
  return false;
}

// The folder and its missing parents, as mkdir -p makes them.
bool make_folders(const std::string &dir, std::string *why) {
  for (size_t at = dir.find('/', 1);; at = dir.find('/', at + 1)) {
    const std::string part = dir.substr(0, at);
    struct stat st;
    if (stat(part.c_str(), &st) != 0 && mkdir(part.c_str(), 0777) != 0 && errno != EEXIST) {
      *why = "cannot create folder " + part + ": " + strerror(errno);
      return false;
    }
    if (at == std::string::npos) return true;
  }
}

// a and b name one file: the same text, or the same existing file under two names.
bool same_file(const std::string &a, const std::string &b) {
  if (a == b) return true;
  struct stat sa, sb;
  return stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// One output stream: the engine's sink decodes each frame, writes it up to the input's length
// and measures channel 0.
struct stream {
  run_output file;
  run_env env;
  int channels = 0, bps = 2;
  int64_t limit = 0;     // sample frames to keep: the input's length
  int64_t frames = 0;    // engine frames received
  int64_t samples = 0;   // sample frames received
  std::vector<int32_t> buf;
  bool failed = false;
  std::string err;
};

// The processors' sample scales: 16-bit samples have full scale 2^15, 3-byte samples 2^21 (not
// the 2^23 of a 24-bit file). A file sample of the full 32-bit range maps to the processors'
// scale by an arithmetic shift, and back with saturation at their full scale.
int scale_shift(int bps) { return bps == 3 ? 10 : 16; }
double full_scale(int bps) { return aecFullScale(bps); }

int32_t to_file(int32_t v, int bps) {
  const int32_t fs = static_cast<int32_t>(full_scale(bps));
  v = std::max(-fs, std::min(fs - 1, v));
  return static_cast<int32_t>(static_cast<uint32_t>(v) << scale_shift(bps));
}


int stream_sink(void *user, int flag, const void *data, int len) {
  stream *s = static_cast<stream *>(user);
  if (flag != 1 || data == nullptr || len <= 0 || s->failed) return 0;
  const uint8_t *p = static_cast<const uint8_t *>(data);
  const int64_t n = len / (s->channels * s->bps);
  s->frames++;
  s->samples += n;
  const int64_t keep = std::min(n, std::max<int64_t>(0, s->limit - s->file.frames));
  if (keep == 0) return 0;
  s->buf.resize(static_cast<size_t>(keep * s->channels));
  for (int64_t i = 0; i < keep * s->channels; i++) {
    const int32_t v = dspPcmRead(p + i * s->bps, s->bps);
    s->buf[i] = to_file(v, s->bps);
    if (i % s->channels == 0) run_env_push(&s->env, v / full_scale(s->bps));
  }
  if (!run_output_write(&s->file, s->buf.data(), keep, &s->err)) s->failed = true;
  return 0;
}


// Feeds bytes as the JNI layer does (any count; the engine cuts whole frames) and returns the
// seconds spent in the engine, the processing time of the real-time factor.
double feed_timed(aec_agc_engine *e, const uint8_t *bytes, int64_t n) {
  const auto t0 = std::chrono::steady_clock::now();
  aec_agc_engine_feed(e, bytes, static_cast<int>(n));
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void progress(FILE *out, double done) {
  const int fill = static_cast<int>(done * kProgressWidth);
  fprintf(out, "\r  [%.*s%*s] %3d%%", fill, "========================================", kProgressWidth - fill, "",
          static_cast<int>(done * 100));
  fflush(out);
}

// One run's state, filled step by step by the functions below; the destructor closes what a
// failed step leaves open and removes unfinished outputs.
struct run {
  options opt;
  bool pair = false;  // --mic-file and --ref-file instead of one INPUT
  run_input in[2];    // INPUT, or the microphone and the reference file
  aec_agc_engine *engine = nullptr;
  stream aec, voip;
  quiet q;
  // the archive's layout: W engine channels, M microphones first, R references last
  int W = 0, M = 0, R = 0, fs = 0, bps = 2, S = 0;
  std::vector<std::pair<int, int>> src;  // engine channel -> {file, channel}, or file -1 for silence
  std::vector<int> mics, refs;           // channels of INPUT
  std::string name, aecPath, voipPath;
  run_env inEnv[2];  // microphone channel 0 and reference channel 0 as fed
  double busy = 0;   // seconds spent inside the engine
  int64_t fed = 0;   // sample frames fed

  ~run() {
    run_input_close(&in[0]);
    run_input_close(&in[1]);
    run_output_abandon(&aec.file);
    run_output_abandon(&voip.file);
    if (engine != nullptr) {
      quiet_begin(&q, opt.verbose, stdout, stderr);
      aec_agc_engine_delete(engine);
      quiet_end(&q);
    }
  }
};

// Each step returns 0 to go on, or the status of the failure it has reported on err.

// Opens the inputs, checks the archives and builds the engine from them.
int open_engine(run &r, FILE *out, FILE *err) {
  const options &o = r.opt;
  std::string why;
  // inputs first: a missing file is the likeliest mistake
  r.pair = o.input.empty();
  if (!run_input_open(&r.in[0], r.pair ? o.micFile : o.input, &why)) return fail(err, why);
  if (r.pair && !run_input_open(&r.in[1], o.refFile, &why)) return fail(err, why);

  quiet_begin(&r.q, o.verbose, out, err);
  bool usable = archive_usable(o.aecArchive, "./aec.cfg.r", &why) && archive_usable(o.agcArchive, "./agc.cfg.r", &why) &&
                channels_usable(o.aecArchive, &why);
  int code = 0;
  if (usable) {
    cJSON *json = cJSON_CreateObject();
    cJSON_AddStringToObject(json, "aecBinPath", o.aecArchive.c_str());
    cJSON_AddStringToObject(json, "agcBinPath", o.agcArchive.c_str());
    char *text = cJSON_PrintUnformatted(json);
    r.engine = text != nullptr ? aec_agc_engine_new(text, &code) : nullptr;
    cJSON_free(text);
    cJSON_Delete(json);
  }
  quiet_end(&r.q);
  if (!usable) return fail(err, why);
  if (r.engine == nullptr)
    return fail(err, "the archives " + o.aecArchive + " and " + o.agcArchive + " do not make a pipeline (" +
                         errcode_msg(code) + ")");

  AEC_AGC *p = r.engine->pipeline;
  const aec_cfg *cfg = p->aecApi->cfg;
  r.W = AEC_AGC_WavChan(p);
  r.M = AEC_AGC_MicNum(p);
  r.R = cfg->refChan;
  r.fs = cfg->fs;
  r.bps = AEC_AGC_Hdr(p) ? 3 : 2;
  r.S = AEC_AGC_FrameSizeGet(p);
  return 0;
}

// Checks the inputs' rates and channel counts against the archive and decides where each engine
// channel comes from.
int map_channels(run &r, FILE *err) {
  const options &o = r.opt;
  const int W = r.W, M = r.M, R = r.R;
  // sampling rates: nothing is resampled
  for (int k = 0; k < (r.pair ? 2 : 1); k++) {
    if (r.in[k].info.samplerate != r.fs)
      return fail(err, r.in[k].path + " is sampled at " + std::to_string(r.in[k].info.samplerate) +
                           " Hz; the archive is set up for " + std::to_string(r.fs) + " Hz (resample the input first)");
  }
  r.src.assign(W, {-1, 0});
  if (r.pair) {
    if (r.in[0].info.channels != M)
      return fail(err, o.micFile + " has " + std::to_string(r.in[0].info.channels) + " channels; the archive expects " +
                           std::to_string(M) + " microphone channel" + (M == 1 ? "" : "s"));
    if (r.in[1].info.channels != R)
      return fail(err, o.refFile + " has " + std::to_string(r.in[1].info.channels) + " channels; the archive expects " +
                           std::to_string(R) + " reference channel" + (R == 1 ? "" : "s"));
    for (int c = 0; c < M; c++) r.src[c] = {0, c};
    for (int c = 0; c < R; c++) r.src[W - R + c] = {1, c};
    return 0;
  }
  const int C = r.in[0].info.channels;
  std::vector<int> &mics = r.mics, &refs = r.refs;
  if (!o.micList.empty() && !parse_list(o.micList, &mics)) return fail(err, "bad --mic list " + o.micList, 2);
  if (!o.refList.empty() && !parse_list(o.refList, &refs)) return fail(err, "bad --ref list " + o.refList, 2);
  if (mics.empty() && refs.empty() && C != W && C != M + R) {
    const std::string layout = std::to_string(W) + " channels (" + std::to_string(M) + " microphone" +
                               (M == 1 ? "" : "s") + ", " + std::to_string(R) + " reference" + (R == 1 ? "" : "s") + ")";
    return fail(err, o.input + " has " + std::to_string(C) + " channels; the archive expects " + layout +
                         " (name them with --mic and --ref)");
  }
  if (mics.empty())
    for (int c = 0; c < M; c++) mics.push_back(c);
  if (refs.empty())
    for (int c = 0; c < R; c++) refs.push_back((C == W ? W : M + R) - R + c);
  if (static_cast<int>(mics.size()) != M || static_cast<int>(refs.size()) != R)
    return fail(err, "the archive expects " + std::to_string(M) + " microphone and " + std::to_string(R) +
                         " reference channels; --mic names " + std::to_string(mics.size()) + " and --ref " +
                         std::to_string(refs.size()));
  for (int c : mics)
    if (c >= C) return fail(err, o.input + " has " + std::to_string(C) + " channels; no channel " + std::to_string(c));
  for (int c : refs)
    if (c >= C) return fail(err, o.input + " has " + std::to_string(C) + " channels; no channel " + std::to_string(c));
  for (int c = 0; c < M; c++) r.src[c] = {0, mics[c]};
  for (int c = 0; c < R; c++) r.src[W - R + c] = {0, refs[c]};
  return 0;
}

// Names the outputs, refuses names that would replace an input or each other, opens both streams
// on the engine's sinks and starts the engine.
int open_outputs(run &r, FILE *out, FILE *err) {
  const options &o = r.opt;
  std::string why;
  if (r.in[0].info.frames <= 0) return fail(err, r.in[0].path + " holds no samples");
  r.name = stem(r.pair ? o.micFile : o.input);
  r.aecPath = o.aecOut.empty() ? o.outDir + "/" + r.name + ".aec.wav" : o.aecOut;
  r.voipPath = o.voipOut.empty() ? o.outDir + "/" + r.name + ".voip.wav" : o.voipOut;
  // an output must neither replace an input (the recording would be lost) nor another output
  const std::string inputs[2] = {r.pair ? o.micFile : o.input, o.refFile};
  const std::string outputs[3] = {r.aecPath, r.voipPath, o.plot};
  for (int i = 0; i < 3; i++) {
    if (outputs[i].empty()) continue;
    for (int k = 0; k < (r.pair ? 2 : 1); k++)
      if (same_file(outputs[i], inputs[k])) return fail(err, "the output " + outputs[i] + " would replace the input", 2);
    for (int j = i + 1; j < 3; j++)
      if (same_file(outputs[i], outputs[j])) return fail(err, "two outputs are named " + outputs[i], 2);
  }
  if ((o.aecOut.empty() || o.voipOut.empty()) && !make_folders(o.outDir, &why)) return fail(err, why);
  const int voipChannels = AGC_API_MicNum(r.engine->pipeline->agcApi);
  for (stream *s : {&r.aec, &r.voip}) {
    s->channels = s == &r.aec ? r.M : voipChannels;
    s->bps = r.bps;
    s->limit = r.in[0].info.frames;  // the microphone's length; a longer reference is cut
    run_env_init(&s->env, r.fs);
    if (!run_output_open(&s->file, s == &r.aec ? r.aecPath : r.voipPath, r.fs, s->channels, r.bps, &why))
      return fail(err, why);
  }
  aec_agc_engine_set_aec_sink(r.engine, stream_sink, &r.aec);
  aec_agc_engine_set_voip_sink(r.engine, stream_sink, &r.voip);
  quiet_begin(&r.q, o.verbose, out, err);
  aec_agc_engine_start(r.engine);  // as a Java session does before its first feed
  quiet_end(&r.q);
  return 0;
}

// Reads the inputs chunk by chunk, interleaves them in the engine's channel order at the
// processors' scale and feeds the bytes, with a progress bar on a terminal.
int feed_input(run &r, FILE *out, FILE *err) {
  const int W = r.W, R = r.R, bps = r.bps;
  const int64_t total = r.in[0].info.frames;
  run_env_init(&r.inEnv[0], r.fs);
  run_env_init(&r.inEnv[1], r.fs);
  std::vector<int32_t> frames[2];
  for (int k = 0; k < (r.pair ? 2 : 1); k++)
    frames[k].assign(static_cast<size_t>(kChunkFrames * r.in[k].info.channels), 0);
  std::vector<uint8_t> pcm(static_cast<size_t>(kChunkFrames * W * bps));
  const bool bar = isatty(fileno(out)) && total >= kProgressMinSeconds * r.fs;
  const double fullScale = full_scale(bps);
  const int shift = scale_shift(bps);
  const int micSrc = 0, refSrc = W - R;  // the channels measured
  int lastPct = -1;

  while (r.fed < total && !g_interrupted) {
    const int64_t want = std::min(kChunkFrames, total - r.fed);
    int64_t got[2] = {run_input_read(&r.in[0], frames[0].data(), want), 0};
    if (got[0] <= 0) break;  // a file shorter than its header says: stop at what is there
    if (r.pair) got[1] = run_input_read(&r.in[1], frames[1].data(), got[0]);
    for (int64_t i = 0; i < got[0]; i++) {
      for (int c = 0; c < W; c++) {
        const int k = r.src[c].first;
        const int32_t v = (k < 0 || i >= got[k])
                              ? 0
                              : frames[k][static_cast<size_t>(i * r.in[k].info.channels + r.src[c].second)] >> shift;
        dspPcmWrite(&pcm[static_cast<size_t>((i * W + c) * bps)], v, bps);
        if (c == micSrc) run_env_push(&r.inEnv[0], v / fullScale);
        if (c == refSrc && R > 0) run_env_push(&r.inEnv[1], v / fullScale);
      }
    }
    quiet_begin(&r.q, r.opt.verbose, out, err);
    r.busy += feed_timed(r.engine, pcm.data(), got[0] * W * bps);
    quiet_end(&r.q);
    r.fed += got[0];
    if (r.aec.failed || r.voip.failed) return fail(err, r.aec.failed ? r.aec.err : r.voip.err);
    const int pct = static_cast<int>(100 * r.fed / std::max<int64_t>(1, total));
    if (bar && pct != lastPct) {
      progress(out, static_cast<double>(r.fed) / total);
      lastPct = pct;
    }
  }
  if (bar) fprintf(out, "\r%*s\r", kProgressWidth + 10, "");
  if (g_interrupted) return fail(err, "interrupted; no output written", 130);
  return 0;
}

// Zero frames complete the last partial frame and carry the voip stream, which runs behind by
// the gain controller's frame and re-blocking, past the end of the input; then the engine stops
// and both streams must hold every sample frame fed.
int drain_engine(run &r, FILE *out, FILE *err) {
  for (stream *s : {&r.aec, &r.voip}) s->limit = r.fed;
  std::vector<uint8_t> zeros(static_cast<size_t>(kChunkFrames * r.W * r.bps), 0);
  quiet_begin(&r.q, r.opt.verbose, out, err);
  for (int k = 0; k < kMaxPadFrames && (r.aec.file.frames < r.fed || r.voip.file.frames < r.fed); k++)
    r.busy += feed_timed(r.engine, zeros.data(), std::min<int64_t>(r.S, kChunkFrames) * r.W * r.bps);
  aec_agc_engine_stop(r.engine);
  quiet_end(&r.q);
  if (r.aec.failed || r.voip.failed) return fail(err, r.aec.failed ? r.aec.err : r.voip.err);
  if (r.aec.file.frames < r.fed || r.voip.file.frames < r.fed)
    return fail(err, "the engine delivered " + std::to_string(r.aec.file.frames) + " aec and " +
                         std::to_string(r.voip.file.frames) + " voip sample frames for " + std::to_string(r.fed));
  return 0;
}

// Writes the plot, commits both WAV files (or removes every output) and prints the summary.
int finish_outputs(run &r, FILE *out, FILE *err) {
  const options &o = r.opt;
  std::string why;
  const run_env env[RUN_SIGNALS] = {r.inEnv[0], r.inEnv[1], r.aec.env, r.voip.env};
  const run_summary sum = run_summarise(env, r.fs, r.fed);
  if (!o.plot.empty() && !run_plot_svg(o.plot, env, r.fs, sum, r.name, &why)) return fail(err, why);
  if (!run_output_commit(&r.aec.file, &why) || !run_output_commit(&r.voip.file, &why)) {
    if (!o.plot.empty()) run_output_remove(o.plot);
    run_output_remove(r.aecPath);
    return fail(err, why);
  }

  const int M = r.M, R = r.R;
  const std::string input = r.pair ? o.micFile + " + " + o.refFile : o.input;
  fprintf(out, "aecagc-run: %s\n", input.c_str());
  fprintf(out, "  input       %.2f s at %d Hz; microphone%s %s, reference%s %s\n", sum.seconds, r.fs, M == 1 ? "" : "s",
          r.pair ? "file" : list_text(r.mics).c_str(), R == 1 ? "" : "s", r.pair ? "file" : list_text(r.refs).c_str());
  fprintf(out, "  frames      aec %lld of %d samples, voip %lld of %d samples\n", static_cast<long long>(r.aec.frames),
          r.S, static_cast<long long>(r.voip.frames),
          static_cast<int>(AGC_API_FrameSizeGet(r.engine->pipeline->agcApi)));
  fprintf(out, "  processing  %.3f s, real-time factor %.4f\n", r.busy, sum.seconds > 0 ? r.busy / sum.seconds : 0.0);
  if (sum.echoMeasured)
    fprintf(out, "  echo        %.1f dB reduction, microphone to aec, over %.1f s of far-end activity\n",
            sum.echoReductionDb, sum.refActiveSeconds);
  else
    fprintf(out, "  echo        not measured: the reference is silent\n");
  const char *names[RUN_SIGNALS] = {"microphone", "reference", "aec", "voip"};
  for (int k = 0; k < RUN_SIGNALS; k++)
    fprintf(out, "  %-11s %6.1f dBFS rms, loudest 10 ms %6.1f dBFS\n", names[k], sum.levelDb[k], sum.peakDb[k]);
  fprintf(out, "  wrote       %s, %s%s%s\n", r.aecPath.c_str(), r.voipPath.c_str(), o.plot.empty() ? "" : ", ",
          o.plot.c_str());
  return 0;
}

int execute(run &r, FILE *out, FILE *err) {
  int status = open_engine(r, out, err);
  if (status == 0) status = map_channels(r, err);
  if (status == 0) status = open_outputs(r, out, err);
  if (status == 0) status = feed_input(r, out, err);
  if (status == 0) status = drain_engine(r, out, err);
  if (status == 0) status = finish_outputs(r, out, err);
  return status;
}

}  // namespace

int aecagc_run(int argc, char **argv, FILE *out, FILE *err) {
  run r;
  std::string msg;
  bool help;
  if (!parse_args(argc, argv, &r.opt, &msg, &help)) return fail(err, msg, 2);
  if (help) {
    fputs(kUsage, out);
    return 0;
  }
  g_interrupted = 0;
  struct sigaction sa{}, oldInt{}, oldTerm{};
  sa.sa_handler = on_signal;
  sigaction(SIGINT, &sa, &oldInt);
  sigaction(SIGTERM, &sa, &oldTerm);
  const int status = execute(r, out, err);
  sigaction(SIGINT, &oldInt, nullptr);
  sigaction(SIGTERM, &oldTerm, nullptr);
  return status;
}
