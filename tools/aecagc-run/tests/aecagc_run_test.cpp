// The offline runner end to end on generated scenes: the two streams at the input's length, the
// echo reduction, channel layouts, and the refusal of bad input without any output left behind.
#include <dirent.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <sndfile.h>
#include <stdio.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <set>
#include <string>
#include <vector>

#include "aecagc_run.h"
#include "rbin_writer.h"
#include "scene.h"
#include "test_temp_dir.h"
#include "toolkit/rbin.h"

namespace {

const char kAec[] = AECAGC_TEST_AEC_ARCHIVE;
const char kAgc[] = AECAGC_TEST_AGC_ARCHIVE;

struct result {
  int status;
  std::string out, err;
};

std::string slurp(FILE *f) {
  std::string s;
  rewind(f);
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
  fclose(f);
  return s;
}

// Runs the runner in this process with the default archives unless args name others.
result run(std::vector<std::string> args) {
  args.insert(args.begin(), "aecagc-run");
  if (std::find(args.begin(), args.end(), "--aec-archive") == args.end()) args.insert(args.end(), {"--aec-archive", kAec});
  if (std::find(args.begin(), args.end(), "--agc-archive") == args.end()) args.insert(args.end(), {"--agc-archive", kAgc});
  std::vector<char *> argv;
  for (std::string &a : args) argv.push_back(&a[0]);
  FILE *out = tmpfile(), *err = tmpfile();
  result r;
  r.status = aecagc_run(static_cast<int>(argv.size()), argv.data(), out, err);
  r.out = slurp(out);
  r.err = slurp(err);
  return r;
}

struct audio {
  SF_INFO info{};
  std::vector<short> samples;  // interleaved
};

bool read_audio(const std::string &path, audio *a) {
  SNDFILE *sf = sf_open(path.c_str(), SFM_READ, &a->info);
  if (sf == nullptr) return false;
  a->samples.resize(static_cast<size_t>(a->info.frames * a->info.channels));
  const sf_count_t got = sf_readf_short(sf, a->samples.data(), a->info.frames);
  sf_close(sf);
  return got == a->info.frames;
}

// channels[c][i] in full scale 1.0 as a 16-bit file at rate.
void write_audio(const std::string &path, int rate, const std::vector<std::vector<float>> &channels) {
  SF_INFO info{};
  info.samplerate = rate;
  info.channels = static_cast<int>(channels.size());
  info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  SNDFILE *sf = sf_open(path.c_str(), SFM_WRITE, &info);
  ASSERT_NE(sf, nullptr) << path;
  std::vector<short> frames;
  for (size_t i = 0; i < channels[0].size(); i++)
    for (const auto &ch : channels) frames.push_back(static_cast<short>(std::lround(32767.0f * ch[i])));
  sf_writef_short(sf, frames.data(), static_cast<sf_count_t>(channels[0].size()));
  sf_close(sf);
}

// Names in dir, hidden ones included; a folder that cannot be listed gives a name no test
// expects, so that a failing listing never passes for an empty one.
std::set<std::string> listing(const std::string &dir) {
  std::set<std::string> names;
  DIR *d = opendir(dir.c_str());
  if (d == nullptr) return {"<no folder " + dir + ">"};
  errno = 0;
  while (dirent *e = readdir(d)) {
    const std::string n = e->d_name;
    if (n != "." && n != "..") names.insert(n);
  }
  if (errno != 0) names.insert("<unreadable " + dir + ">");
  closedir(d);
  return names;
}

double power_db(const std::vector<short> &x, size_t from, size_t to) {
  double p = 0;
  for (size_t i = from; i < to; i++) p += static_cast<double>(x[i]) * x[i];
  return 10 * std::log10(p / (to - from) / (32768.0 * 32768.0) + 1e-20);
}

// Verifies that a run writes the aec and the voip stream as mono 16-bit WAV at 16 kHz with
// exactly the input's length (here not a whole number of 256-sample frames), draws the plot,
// prints the summary, and leaves no temporary file behind.
TEST(AecagcRun, WritesBothStreamsAtTheInputLength) {
  const std::string dir = test_temp_dir();
  const scene s = scene_make(7, 3.7);  // 59200 samples = 231.25 frames
  std::string why;
  ASSERT_TRUE(scene_write(s, dir + "/talk.wav", &why)) << why;
  const std::string outDir = dir + "/made/here";  // -o makes a missing folder and its parents
  const result r = run({dir + "/talk.wav", "-o", outDir, "--plot", dir + "/talk.svg"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_NE(r.out.find("3.70 s at 16000 Hz"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("echo "), std::string::npos) << r.out;
  EXPECT_EQ(listing(dir), (std::set<std::string>{"talk.wav", "made", "talk.svg"}));
  EXPECT_EQ(listing(outDir), (std::set<std::string>{"talk.aec.wav", "talk.voip.wav"}));
  audio mic, aec, voip;
  ASSERT_TRUE(read_audio(dir + "/talk.wav", &mic));
  for (const char *name : {"talk.aec.wav", "talk.voip.wav"}) {
    audio a;
    ASSERT_TRUE(read_audio(outDir + "/" + name, &a)) << name;
    EXPECT_EQ(a.info.frames, 59200) << name;
    EXPECT_EQ(a.info.channels, 1) << name;
    EXPECT_EQ(a.info.samplerate, 16000) << name;
    EXPECT_EQ(a.info.format, SF_FORMAT_WAV | SF_FORMAT_PCM_16) << name;
    // the near-end talker comes through in the second quarter, in both streams
    EXPECT_GT(power_db(a.samples, 18500, 27750), -45.0) << name;
  }
  FILE *f = fopen((dir + "/talk.svg").c_str(), "rb");
  ASSERT_NE(f, nullptr);
  const std::string svg = slurp(f);
  EXPECT_EQ(svg.rfind("<svg ", 0), 0u);
  EXPECT_NE(svg.find("</svg>\n"), std::string::npos);
  EXPECT_NE(svg.find("#ffd9a8"), std::string::npos);  // far-end activity is marked
}

// Verifies that an output naming a device or a FIFO is written in place, never replaced by a
// renamed regular file: /dev/null takes a stream and stays a character device; a FIFO without a
// reader fails at once with one message and stays a FIFO.
TEST(AecagcRun, DeviceAndFifoOutputsAreWrittenInPlace) {
  const std::string dir = test_temp_dir();
  std::string why;
  ASSERT_TRUE(scene_write(scene_make(3, 1.0), dir + "/talk.wav", &why)) << why;
  result r = run({dir + "/talk.wav", "--aec-out", dir + "/a.wav", "--voip-out", "/dev/null"});
  EXPECT_EQ(r.status, 0) << r.err;
  struct stat st;
  ASSERT_EQ(stat("/dev/null", &st), 0);
  EXPECT_TRUE(S_ISCHR(st.st_mode));
  ASSERT_EQ(mkfifo((dir + "/v.fifo").c_str(), 0600), 0);
  r = run({dir + "/talk.wav", "--aec-out", dir + "/b.wav", "--voip-out", dir + "/v.fifo"});
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find("cannot write " + dir + "/v.fifo"), std::string::npos) << r.err;
  ASSERT_EQ(stat((dir + "/v.fifo").c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

// Verifies that echo alone (no near-end talker) comes out strongly reduced: the summary's figure
// over all far-end activity, and the last far-end stretch (2 to 3 s, after convergence) measured
// here from the files. Measured on the host: 15.1 dB and 20.0 dB; the floors lie about 4 dB lower.
TEST(AecagcRun, ReducesEchoWhileTheFarEndTalks) {
  const std::string dir = test_temp_dir();
  const scene s = scene_make(11, 4.0, false);
  std::string why;
  ASSERT_TRUE(scene_write(s, dir + "/echo.wav", &why)) << why;
  const result r = run({dir + "/echo.wav", "-o", dir});
  ASSERT_EQ(r.status, 0) << r.err;
  const size_t at = r.out.find("  echo ");
  ASSERT_NE(at, std::string::npos) << r.out;
  double summaryDb = 0;
  ASSERT_EQ(sscanf(r.out.c_str() + at, "  echo %lf dB", &summaryDb), 1) << r.out;
  audio mic, aec;
  ASSERT_TRUE(read_audio(dir + "/echo.wav", &mic));
  ASSERT_TRUE(read_audio(dir + "/echo.aec.wav", &aec));
  std::vector<short> mic0;
  for (size_t i = 0; i < mic.samples.size(); i += 2) mic0.push_back(mic.samples[i]);
  const double lateDb = power_db(mic0, 32000, 48000) - power_db(aec.samples, 32000, 48000);
  printf("[ echo     ] summary %.1f dB, 2-3 s %.1f dB\n", summaryDb, lateDb);
  EXPECT_GE(summaryDb, 11.0);
  EXPECT_GE(lateDb, 16.0);
}

// Verifies that the three ways of naming the channels feed the engine the same samples: a
// two-channel file, a microphone file with a reference file, and a three-channel file whose
// channels are named with --mic and --ref.
TEST(AecagcRun, ChannelLayoutsGiveTheSameStreams) {
  const std::string dir = test_temp_dir();
  const scene s = scene_make(5, 2.0);
  std::vector<float> other(s.mic.size(), 0.25f);
  write_audio(dir + "/both.wav", 16000, {s.mic, s.ref});
  write_audio(dir + "/mic.wav", 16000, {s.mic});
  write_audio(dir + "/ref.wav", 16000, {s.ref});
  write_audio(dir + "/three.wav", 16000, {other, s.ref, s.mic});
  const std::vector<std::vector<std::string>> layouts = {
      {dir + "/both.wav"},
      {"--mic-file", dir + "/mic.wav", "--ref-file", dir + "/ref.wav"},
      {dir + "/three.wav", "--mic", "2", "--ref", "1"},
  };
  std::vector<audio> aec(layouts.size()), voip(layouts.size());
  for (size_t k = 0; k < layouts.size(); k++) {
    std::vector<std::string> args = layouts[k];
    args.insert(args.end(), {"--aec-out", dir + "/a" + std::to_string(k) + ".wav", "--voip-out",
                             dir + "/v" + std::to_string(k) + ".wav"});
    const result r = run(args);
    ASSERT_EQ(r.status, 0) << k << ": " << r.err;
    ASSERT_TRUE(read_audio(dir + "/a" + std::to_string(k) + ".wav", &aec[k]));
    ASSERT_TRUE(read_audio(dir + "/v" + std::to_string(k) + ".wav", &voip[k]));
  }
  for (size_t k = 1; k < layouts.size(); k++) {
    EXPECT_EQ(aec[k].samples, aec[0].samples) << "layout " << k;
    EXPECT_EQ(voip[k].samples, voip[0].samples) << "layout " << k;
  }
}

// The entries of archive src written to dst, with each {from, to} of edits replaced once in the
// configuration entry cfgName: the same archive with a few settings changed.
bool write_archive_variant(const std::string &src, const char *cfgName, const std::string &dst,
                           const std::vector<std::pair<std::string, std::string>> &edits) {
  rbin *r = rbin_new();
  if (r == nullptr || rbin_open(r, src.c_str()) != 0) {
    rbin_delete(r);
    return false;
  }
  std::vector<rbin_entry> entries;
  bool ok = true;
  for (rbin_item *it = r->first; it != nullptr && ok; it = it->next) {
    const std::string name(it->name->data, static_cast<size_t>(it->name->len));
    rbin_item *loaded = rbin_load(r, name.c_str(), it->name->len);
    ok = loaded != nullptr;
    if (!ok) break;
    std::string data(loaded->data->data, static_cast<size_t>(loaded->data->len));
    for (const auto &e : edits) {
      const size_t at = data.find(e.first);
      if (name != cfgName) continue;
      ok = ok && at != std::string::npos;
      if (at != std::string::npos) data.replace(at, e.first.size(), e.second);
    }
    entries.push_back({name, data});
  }
  rbin_delete(r);
  return ok && rbin_write_file(dst, entries);
}

// Verifies that archives set for 24-bit samples give 24-bit streams that agree with the 16-bit
// run of the same recording, so the 3-byte packing on both sides of the engine keeps every
// sample in place and at the processors' 3-byte scale (full scale 2^21, where a 24-bit file has
// 2^23). The echo canceller's stream differs only by rounding: within 1% rms (the host measures
// 0.09%). The gain controller's decisions react to that rounding now and then, so its stream is
// held to its level: within 0.5 dB (a wrong scale shows as a multiple of 6 dB).
TEST(AecagcRun, TwentyFourBitArchivesGiveTwentyFourBitStreams) {
  const std::string dir = test_temp_dir();
  ASSERT_TRUE(write_archive_variant(kAec, "./aec.cfg.r", dir + "/aec24.rbin", {{"hdr = 0;", "hdr = 1;"}}));
  ASSERT_TRUE(write_archive_variant(kAgc, "./agc.cfg.r", dir + "/agc24.rbin", {{"hdr = 0;", "hdr = 1;"}}));
  const scene s = scene_make(9, 2.0);
  std::string why;
  ASSERT_TRUE(scene_write(s, dir + "/in.wav", &why)) << why;
  result r = run({dir + "/in.wav", "--aec-out", dir + "/a16.wav", "--voip-out", dir + "/v16.wav"});
  ASSERT_EQ(r.status, 0) << r.err;
  r = run({dir + "/in.wav", "--aec-out", dir + "/a24.wav", "--voip-out", dir + "/v24.wav", "--aec-archive",
           dir + "/aec24.rbin", "--agc-archive", dir + "/agc24.rbin"});
  ASSERT_EQ(r.status, 0) << r.err;
  for (const char *k : {"a", "v"}) {
    audio x16, x24;
    ASSERT_TRUE(read_audio(dir + "/" + k + "16.wav", &x16));
    ASSERT_TRUE(read_audio(dir + "/" + k + "24.wav", &x24));
    EXPECT_EQ(x24.info.format, SF_FORMAT_WAV | SF_FORMAT_PCM_24) << k;
    ASSERT_EQ(x24.info.frames, x16.info.frames) << k;
    double e = 0, p16 = 0, p24 = 0;
    for (size_t i = 0; i < x16.samples.size(); i++) {
      const double d = static_cast<double>(x24.samples[i]) - x16.samples[i];
      e += d * d;
      p16 += static_cast<double>(x16.samples[i]) * x16.samples[i];
      p24 += static_cast<double>(x24.samples[i]) * x24.samples[i];
    }
    const double rel = std::sqrt(e / p16), levelDb = 10 * std::log10(p24 / p16);
    printf("[ 24-bit   ] %s stream: %.2f%% rms difference, level %+.2f dB\n", k, 100 * rel, levelDb);
    if (k[0] == 'a') {
      EXPECT_LT(rel, 0.01);
    }
    EXPECT_NEAR(levelDb, 0.0, 0.5) << k;
  }
}

// Verifies that an archive of two microphones and two references takes a four-channel file and
// gives a two-channel aec stream (both microphones, echo-cancelled) and the one-channel voip
// stream of microphone 0, each of the input's length, with microphone 1's echo removed too (the
// host measures 21 dB on each over the last far-end stretch; the floor lies 5 dB lower).
TEST(AecagcRun, TwoMicrophonesAndTwoReferences) {
  const std::string dir = test_temp_dir();
  ASSERT_TRUE(write_archive_variant(kAec, "./aec.cfg.r", dir + "/aec4.rbin",
                                    {{"wavChan = 2;", "wavChan = 4;"}, {"micChan = 1;", "micChan = 2;"},
                                     {"refChan = 1;", "refChan = 2;"}}));
  const scene s = scene_make(13, 3.0, false);
  std::vector<float> mic1(s.mic.size()), ref1(s.ref.size(), 0.0f);
  for (size_t i = 0; i < s.mic.size(); i++) mic1[i] = 0.5f * s.mic[i];  // the same echo, 6 dB lower
  write_audio(dir + "/four.wav", 16000, {s.mic, mic1, s.ref, ref1});
  const result r = run({dir + "/four.wav", "-o", dir, "--aec-archive", dir + "/aec4.rbin"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("microphones 0,1, references 2,3"), std::string::npos) << r.out;
  audio aec, voip;
  ASSERT_TRUE(read_audio(dir + "/four.aec.wav", &aec));
  ASSERT_TRUE(read_audio(dir + "/four.voip.wav", &voip));
  EXPECT_EQ(aec.info.channels, 2);
  EXPECT_EQ(voip.info.channels, 1);
  EXPECT_EQ(aec.info.frames, 48000);
  EXPECT_EQ(voip.info.frames, 48000);
  // last far-end stretch, 1.5 to 2.25 s: both microphones come out well below their input
  std::vector<short> in[2], out[2];
  for (size_t i = 0; i < s.mic.size(); i++) {
    in[0].push_back(static_cast<short>(std::lround(32767.0f * s.mic[i])));
    in[1].push_back(static_cast<short>(std::lround(32767.0f * mic1[i])));
    out[0].push_back(aec.samples[2 * i]);
    out[1].push_back(aec.samples[2 * i + 1]);
  }
  for (int c = 0; c < 2; c++) {
    const double db = power_db(in[c], 24000, 36000) - power_db(out[c], 24000, 36000);
    printf("[ echo     ] microphone %d: %.1f dB\n", c, db);
    EXPECT_GE(db, 16.0) << c;
  }
}

// Verifies that every multi-channel archive the build ships beside the default loads in the
// runner with its own layout: a file of its micChan + refChan channels (the references a stereo
// or four-way pan of one far-end talker, the microphones that echo at levels 0 to -6 dB) gives an
// aec stream of micChan channels and the voip stream of microphone 0, each of the input's length,
// with the echo of every microphone reduced over the last far-end stretch.
TEST(AecagcRun, ShippedMultiChannelArchivesLoadWithTheirLayout) {
  struct shipped {
    const char *archive;
    int mics, refs;
  } cases[] = {{"aec_stereo_1mic.rbin", 1, 2}, {"aec_stereo_2mic.rbin", 2, 2}, {"aec_4ref_4mic.rbin", 4, 4}};
  const std::string dir = test_temp_dir();
  const scene s = scene_make(17, 3.0, false);
  const std::string resources = std::string(kAec).substr(0, std::string(kAec).rfind('/') + 1);
  for (const shipped &c : cases) {
    std::vector<std::vector<float>> ch;
    for (int m = 0; m < c.mics; m++) {
      ch.emplace_back(s.mic);
      for (float &v : ch.back()) v *= 1.0f - 0.125f * m;
    }
    for (int r = 0; r < c.refs; r++) {
      ch.emplace_back(s.ref);
      for (float &v : ch.back()) v *= 1.0f - 0.2f * r;
    }
    const std::string in = dir + "/" + c.archive + ".wav";
    write_audio(in, 16000, ch);
    const result r = run({in, "-o", dir, "--aec-archive", resources + c.archive});
    ASSERT_EQ(r.status, 0) << c.archive << ": " << r.err;
    audio aec, voip;
    ASSERT_TRUE(read_audio(dir + "/" + c.archive + ".aec.wav", &aec)) << c.archive;
    ASSERT_TRUE(read_audio(dir + "/" + c.archive + ".voip.wav", &voip)) << c.archive;
    EXPECT_EQ(aec.info.channels, c.mics) << c.archive;
    EXPECT_EQ(voip.info.channels, 1) << c.archive;
    EXPECT_EQ(aec.info.frames, 48000) << c.archive;
    EXPECT_EQ(voip.info.frames, 48000) << c.archive;
    for (int m = 0; m < c.mics && aec.info.channels == c.mics; m++) {
      std::vector<short> inM, outM;
      for (size_t i = 0; i < s.mic.size(); i++) {
        inM.push_back(static_cast<short>(std::lround(32767.0f * ch[m][i])));
        outM.push_back(aec.samples[i * c.mics + m]);
      }
      // last far-end stretch, 1.5 to 2.25 s, as in the two-microphone case above
      const double db = power_db(inM, 24000, 36000) - power_db(outM, 24000, 36000);
      printf("[ echo     ] %s microphone %d: %.1f dB\n", c.archive, m, db);
      EXPECT_GE(db, 16.0) << c.archive << " microphone " << m;
    }
  }
}

struct bad_case {
  const char *name;
  std::vector<std::string> args;  // "D" stands for the fixture folder
  int status;
  const char *message;  // part of the one line on the error stream
};

// Verifies that bad input gets exactly one line on the error stream, a non-zero status, no
// summary, and no file at all (finished or temporary) in the output folder, also when the
// failure comes after the whole recording has been processed (the plot cannot be written).
TEST(AecagcRun, BadInputFailsWithOneMessageAndNoOutput) {
  const std::string dir = test_temp_dir();
  const scene s = scene_make(3, 1.0);
  std::string why;
  ASSERT_TRUE(scene_write(s, dir + "/scene.wav", &why)) << why;
  write_audio(dir + "/mono.wav", 16000, {s.mic});
  write_audio(dir + "/cd.wav", 44100, {s.mic, s.ref});
  write_audio(dir + "/empty.wav", 16000, {{}, {}});
  FILE *g = fopen((dir + "/garbage.rbin").c_str(), "wb");
  ASSERT_NE(g, nullptr);
  fputs("not an archive", g);
  fclose(g);
  ASSERT_TRUE(write_archive_variant(kAec, "./aec.cfg.r", dir + "/noref.rbin", {{"refChan = 1;", "refChan = 0;"}}));
  ASSERT_TRUE(write_archive_variant(kAec, "./aec.cfg.r", dir + "/nomic.rbin", {{"micChan = 1;", "micChan = 0;"}}));
  FILE *blocker = fopen((dir + "/file").c_str(), "wb");
  ASSERT_NE(blocker, nullptr);
  fclose(blocker);
  const std::set<std::string> inputs = listing(dir);

  const bad_case cases[] = {
      {"missing input", {"D/none.wav"}, 1, "cannot open D/none.wav"},
      {"not audio", {"D/garbage.rbin"}, 1, "cannot read D/garbage.rbin"},
      {"one channel", {"D/mono.wav"}, 1, "has 1 channels; the archive expects 2 channels"},
      {"no samples", {"D/empty.wav"}, 1, "empty.wav holds no samples"},
      {"rate mismatch", {"D/cd.wav"}, 1, "sampled at 44100 Hz; the archive is set up for 16000 Hz"},
      {"archive missing", {"D/scene.wav", "--aec-archive", "D/none.rbin"}, 1, "cannot open archive D/none.rbin"},
      {"archive unreadable", {"D/scene.wav", "--agc-archive", "D/garbage.rbin"}, 1, "not a resource archive"},
      {"archive of the other processor", {"D/scene.wav", "--aec-archive", kAgc}, 1, "has no entry ./aec.cfg.r"},
      {"microphone file of two channels", {"--mic-file", "D/scene.wav", "--ref-file", "D/mono.wav"}, 1,
       "has 2 channels; the archive expects 1 microphone channel"},
      {"channel out of range", {"D/scene.wav", "--mic", "4", "--ref", "1"}, 1, "no channel 4"},
      {"too many channels named", {"D/scene.wav", "--mic", "0,1"}, 1, "--mic names 2"},
      {"unknown option", {"D/scene.wav", "--louder"}, 2, "unknown option --louder"},
      {"two inputs", {"D/scene.wav", "D/mono.wav"}, 2, "more than one input"},
      {"half a pair", {"--mic-file", "D/mono.wav"}, 2, "go together"},
      {"output over the input", {"D/scene.wav", "--voip-out", "D/./scene.wav"}, 2, "would replace the input"},
      {"two outputs of one name", {"D/scene.wav", "--aec-out", "D/x.wav", "--plot", "D/x.wav"}, 2,
       "two outputs are named D/x.wav"},
      {"archive without references", {"D/scene.wav", "--aec-archive", "D/noref.rbin"}, 1,
       "D/noref.rbin has no reference channels (refChan = 0): an archive without references gives no voip stream"},
      {"archive without microphones", {"D/scene.wav", "--aec-archive", "D/nomic.rbin"}, 1,
       "D/nomic.rbin has no microphone channels (micChan = 0)"},
      {"output folder under a file", {"D/scene.wav", "-o", "D/file/out"}, 1, "cannot create folder D/file/out: Not a directory"},
      {"plot folder missing", {"D/scene.wav", "--plot", "D/no/where.svg"}, 1, "cannot write D/no/where.svg"},
  };
  for (const bad_case &k : cases) {
    const std::string out = test_temp_dir();
    std::vector<std::string> args;
    for (std::string a : k.args) {
      if (a.rfind("D/", 0) == 0) a = dir + a.substr(1);
      args.push_back(a);
    }
    if (std::find(args.begin(), args.end(), "-o") == args.end()) args.insert(args.end(), {"-o", out});
    const result r = run(args);
    std::string message = k.message;
    // "D/" to the folder, scanning on past each replacement (the folder's name may hold "D/")
    for (size_t p = 0; (p = message.find("D/", p)) != std::string::npos; p += dir.size()) message.replace(p, 1, dir);
    EXPECT_EQ(r.status, k.status) << k.name;
    EXPECT_EQ(r.err.rfind("aecagc-run: ", 0), 0u) << k.name << ": " << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << k.name << ": " << r.err;
    EXPECT_NE(r.err.find(message), std::string::npos) << k.name << ": " << r.err;
    EXPECT_EQ(r.out, "") << k.name;
    EXPECT_TRUE(listing(out).empty()) << k.name;
    EXPECT_EQ(listing(dir), inputs) << k.name;
  }
}

}  // namespace
