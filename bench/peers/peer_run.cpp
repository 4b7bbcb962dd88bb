// peer-run: runs a recording through one of the peer echo cancellers and writes the processed
// microphones as a 16-bit WAV file of the input's length and rate, for aecagc-eval to score
// beside our own aec stream.
//   peer-run [options] PEER INPUT OUTPUT.wav
// Exit status 0, 1 on a failure (one message on standard error), 2 on bad usage.
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <string>
#include <vector>

#include "peer.h"
#include "run_wav.h"

namespace {

// Turns the command line into one peer_run call over whole files held in memory. The main function
// parses options, reads INPUT and any separate reference file with read_all, then settles which
// channels are microphones and which references. Both lists are checked against the files' channel
// counts before pick uses them as indexes, since pick checks nothing itself. The picked 16-bit
// streams go through peer_run, and the result is widened to 32 bits for the WAV writer. Bad usage
// is refused before any file is opened, except for channel numbers, which need the file's channel
// count.
const char kUsage[] =
    "usage: peer-run [options] PEER INPUT OUTPUT.wav\n"
    "Runs INPUT (16 or 8 kHz, any format libsndfile reads) through a peer echo canceller.\n"
    "  PEER               speex (echo canceller), speex-pp (+ preprocessor per microphone),\n"
    "                     webrtc (echo canceller + noise suppression), webrtc-agc (+ digital AGC),\n"
    "                     webrtc-ext, webrtc-agc-ext (with --extended-filter --delay-agnostic)\n"
    "  --mic LIST         channels of INPUT that are microphones, from 0, comma-separated (default 0)\n"
    "  --ref LIST         channels of INPUT that are references (default: every other channel)\n"
    "  --ref-file FILE    references in their own file; INPUT then holds microphones only\n"
    "  --frame N          SpeexDSP frame, samples per channel (default 512)\n"
    "  --tail MS          SpeexDSP filter length, ms (default 256)\n"
    "  --delay MS         WebRTC stream delay, ms (default 0: channels captured together)\n"
    "  --extended-filter  WebRTC: the 128 ms echo filter instead of 48 ms\n"
    "  --delay-agnostic   WebRTC: delay estimated from the signals instead of --delay\n";

// "0,2" -> {0, 2}; false unless every item is a channel number.
bool channel_list(const char *s, std::vector<int> *v) {
  // Clearing first means a repeated --mic or --ref replaces the earlier list instead of adding to
  // it.
  v->clear();
  while (true) {
    char *end = nullptr;
    const long c = strtol(s, &end, 10);
    // An item without digits leaves end at s, so an empty list, "0,,2" and a trailing comma as in
    // "0," all fail here. Duplicates and any order are accepted.
    if (end == s || c < 0 || c > 255 || (*end != ',' && *end != '\0')) return false;
    v->push_back(static_cast<int>(c));
    if (*end == '\0') return true;
    s = end + 1;
  }
}

bool positive(const char *s, int *v, bool zeroOk) {
  char *end = nullptr;
  const long x = strtol(s, &end, 10);
  // Both an empty string and trailing text such as "12x" are refused, and *v keeps its old value
  // on failure.
  if (end == s || *end != '\0' || x < (zeroOk ? 0 : 1) || x > 1000000) return false;
  *v = static_cast<int>(x);
  return true;
}

// All sample frames of a file as 16-bit samples, interleaved.
bool read_all(const std::string &path, std::vector<int16_t> *pcm, SF_INFO *info, std::string *err) {
  run_input in;
  if (!run_input_open(&in, path, err)) return false;
  *info = in.info;
  std::vector<int32_t> buf(static_cast<size_t>(4096 * info->channels));
  pcm->clear();
  int64_t got;
  // Samples arrive as 32-bit values with the 16-bit sample in the upper half, so 65536000 becomes
  // 1000; lower bits of finer formats are dropped, not rounded.
  while ((got = run_input_read(&in, buf.data(), 4096)) > 0)
    for (int64_t i = 0; i < got * info->channels; i++) pcm->push_back(static_cast<int16_t>(buf[i] >> 16));
  run_input_close(&in);
  // The frame count comes from the samples actually read, so later indexing by info.frames stays
  // inside pcm.
  info->frames = static_cast<sf_count_t>(pcm->size() / info->channels);
  return true;
}

// The listed channels of interleaved x (chans channels, n frames), interleaved in list order.
std::vector<int16_t> pick(const std::vector<int16_t> &x, int chans, int64_t n, const std::vector<int> &list) {
  std::vector<int16_t> y(static_cast<size_t>(n) * list.size());
  // With chans 3 and list {2, 0}, frame 1 fills y[2] from x[5] and y[3] from x[3]. Here n may be
  // less than the frames in x, but not more.
  for (int64_t i = 0; i < n; i++)
    for (size_t c = 0; c < list.size(); c++) y[i * list.size() + c] = x[i * chans + list[c]];
  return y;
}

int fail(const std::string &msg, int status = 1) {
  fprintf(stderr, "peer-run: %s\n", msg.c_str());
  return status;
}

}  // namespace

int main(int argc, char **argv) {
  peer_options o;
  std::vector<int> mics, refs;
  std::string refFile;
  std::vector<std::string> pos;
  for (int i = 1; i < argc; i++) {
    const std::string a = argv[i];
    const bool hasValue = i + 1 < argc;
    bool ok = true;
    if (a == "-h" || a == "--help") {
      fputs(kUsage, stdout);
      return 0;
    } else if (a == "--extended-filter") {
      o.extendedFilter = true;
    } else if (a == "--delay-agnostic") {
      o.delayAgnostic = true;
    } else if (a == "--mic" || a == "--ref") {
      // hasValue is tested before ++i, so an option at the end of the line never reads past argv.
      ok = hasValue && channel_list(argv[++i], a == "--mic" ? &mics : &refs);
    } else if (a == "--ref-file") {
      ok = hasValue;
      if (ok) refFile = argv[++i];
    } else if (a == "--frame" || a == "--tail" || a == "--delay") {
      // Only --delay may be 0; a frame or tail of 0 is refused.
      ok = hasValue && positive(argv[++i], a == "--frame" ? &o.frame : a == "--tail" ? &o.tailMs : &o.delayMs,
                                a == "--delay");
    } else if (a.size() > 1 && a[0] == '-') {
      // Unknown options end here, while a lone "-" counts as a positional argument.
      ok = false;
    } else {
      pos.push_back(a);
    }
    if (!ok) return fail("bad option " + a + " (see --help)", 2);
  }
  peer_kind kind;
  if (pos.size() != 3) return fail("give PEER INPUT OUTPUT (see --help)", 2);
  // Parsed after the option loop because the peer name can itself switch on settings in o, as the
  // "-ext" names do.
  if (!peer_kind_parse(pos[0], &kind, &o)) return fail("unknown peer " + pos[0] + " (see --help)", 2);
  if (!refFile.empty() && !refs.empty()) return fail("--ref names channels of INPUT, not of --ref-file", 2);

  std::string err;
  std::vector<int16_t> in, refIn;
  SF_INFO info{}, refInfo{};
  if (!read_all(pos[1], &in, &info, &err)) return fail(err);
  int64_t n = info.frames;
  if (!refFile.empty()) {
    if (!read_all(refFile, &refIn, &refInfo, &err)) return fail(err);
    if (refInfo.samplerate != info.samplerate) return fail(refFile + " and " + pos[1] + " differ in sampling rate");
    // Both streams must cover every frame processed, so the shorter file sets the length of the
    // output.
    n = std::min<int64_t>(n, refInfo.frames);
  }
  if (mics.empty()) {
    if (refFile.empty()) mics = {0};
    else
      for (int c = 0; c < info.channels; c++) mics.push_back(c);
  }
  // Needs the final mics list: 4 channels with --mic 0,1 give references 2 and 3. A separate
  // reference file contributes all its channels.
  if (refs.empty()) {
    const int chans = refFile.empty() ? info.channels : refInfo.channels;
    for (int c = 0; c < chans; c++)
      if (!refFile.empty() || std::find(mics.begin(), mics.end(), c) == mics.end()) refs.push_back(c);
  }
  for (int c : mics)
    if (c >= info.channels) return fail(pos[1] + " has no channel " + std::to_string(c));
  for (int c : refs)
    if (c >= (refFile.empty() ? info.channels : refInfo.channels)) return fail("no reference channel " + std::to_string(c));
  // Reached by a mono INPUT, whose only channel is already the default microphone.
  if (refs.empty()) return fail(pos[1] + " has no reference channel");

  o.fs = info.samplerate;
  o.mics = static_cast<int>(mics.size());
  o.refs = static_cast<int>(refs.size());
  std::vector<int16_t> mic = pick(in, info.channels, n, mics);
  std::vector<int16_t> ref = refFile.empty() ? pick(in, info.channels, n, refs) : pick(refIn, refInfo.channels, n, refs);
  std::vector<int16_t> out;
  if (!peer_run(kind, o, mic, ref, n, &out, &err)) return fail(err);

  run_output file;
  std::vector<int32_t> frames(out.size());
  // The shift is done unsigned because left-shifting a negative value is undefined before C++20;
  // -1 becomes 0xFFFF0000, which is -65536.
  for (size_t i = 0; i < out.size(); i++) frames[i] = static_cast<int32_t>(static_cast<uint32_t>(out[i]) << 16);
  // The steps stop at the first failure, whose message is in err, and the output is abandoned
  // instead of committed.
  if (!run_output_open(&file, pos[2], o.fs, o.mics, 2, &err) || !run_output_write(&file, frames.data(), n, &err) ||
      !run_output_commit(&file, &err)) {
    run_output_abandon(&file);
    return fail(err);
  }
  return 0;
}
