// fuzz_seeds OUT: writes the structured seeds that no tool of ours makes, one file per seed
// under OUT/<target>/: patch bodies behind a valid header, old/new pairs, lub packets and
// record lists, engine texts, and short recordings in the formats the runner reads. seeds.sh
// adds what the tools make (archives, patches, lub archives) and the texts of the tree.
#include <sndfile.h>
#include <sys/stat.h>

#include <cmath>
#include <string>
#include <vector>

#include "bsdiff.h"
#include "fuzz_support.h"
#include "kestrix_key.h"
#include "lub_block.h"

namespace {

std::string g_out;

void seed(const std::string &target, const std::string &name, const std::string &bytes) {
  mkdir((g_out + "/" + target).c_str(), 0755);
  if (!fuzz_write_file(g_out + "/" + target + "/" + name, bytes.data(), bytes.size())) {
    fprintf(stderr, "fuzz_seeds: cannot write %s/%s\n", target.c_str(), name.c_str());
    exit(1);
  }
}

std::string le16(uint32_t v) { return std::string{static_cast<char>(v & 0xff), static_cast<char>((v >> 8) & 0xff)}; }
std::string le32(uint32_t v) { return le16(v & 0xffff) + le16(v >> 16); }

int body_write(patch_output *s, const void *buf, int32_t len) {
  static_cast<std::string *>(s->opaque)->append(static_cast<const char *>(buf), static_cast<size_t>(len));
  return 0;
}

std::string body_of(const std::string &old, const std::string &nw) {
  std::string body;
  patch_output out{&body, malloc, free, body_write};
  if (bsdiff(reinterpret_cast<const uint8_t *>(old.data()), static_cast<int64_t>(old.size()),
             reinterpret_cast<const uint8_t *>(nw.data()), static_cast<int64_t>(nw.size()), &out) != 0)
    exit(1);
  return body;
}

// A far-end tone on the reference and its delayed, quieter echo plus a near-end tone on the
// microphone, at 16 kHz; channels beyond two repeat the microphone.
void recording(const std::string &name, int format, int rate, int channels, int frames) {
  const std::string path = g_out + "/runner_fuzz/" + name;
  mkdir((g_out + "/runner_fuzz").c_str(), 0755);
  SF_INFO info{};
  info.samplerate = rate;
  info.channels = channels;
  info.format = format;
  SNDFILE *sf = sf_open(path.c_str(), SFM_WRITE, &info);
  if (sf == nullptr) {
    fprintf(stderr, "fuzz_seeds: %s: %s\n", path.c_str(), sf_strerror(nullptr));
    exit(1);
  }
  std::vector<short> pcm;
  for (int i = 0; i < frames; i++) {
    const double ref = 0.3 * sin(2 * M_PI * 440.0 * i / rate);
    const double mic = 0.1 * sin(2 * M_PI * 440.0 * (i - 40) / rate) + 0.05 * sin(2 * M_PI * 1250.0 * i / rate);
    for (int c = 0; c < channels; c++) pcm.push_back(static_cast<short>(32767 * (c == 1 ? ref : mic)));
  }
  sf_writef_short(sf, pcm.data(), frames);
  sf_close(sf);
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: fuzz_seeds OUT\n");
    return 2;
  }
  g_out = argv[1];
  const std::string fox = "The quick brown fox jumps over the lazy dog.\n";
  std::string text;
  for (int i = 0; i < 12; i++) text += std::to_string(i) + ": " + fox;
  std::string edited = text;
  edited.replace(100, 20, "a lazy cat sleeps in the sun");
  edited += "one more line\n";

  // patch_apply mode 1: new size, old length, old bytes, then the body
  const std::pair<std::string, std::string> pairs[] = {
      {text, edited}, {text, text}, {"", fox}, {fox, ""}, {text, text.substr(200) + text.substr(0, 200)}};
  int k = 0;
  for (const auto &p : pairs) {
    const std::string body = body_of(p.first, p.second);
    seed("patch_apply_fuzz", "body-" + std::to_string(k), "\x01" + le16(static_cast<uint32_t>(p.second.size())) +
                                                              le16(static_cast<uint32_t>(p.first.size())) + p.first + body);
    // patch_create: old length, old bytes, new bytes
    seed("patch_create_fuzz", "pair-" + std::to_string(k), le16(static_cast<uint32_t>(p.first.size())) + p.first + p.second);
    k++;
  }

  // lub_block mode 1: flags, decoded size, payload (a plain and a compressed packet); mode 2:
  // texts to round-trip; mode 0 gets real blocks from the lub archives seeds.sh makes
  seed("lub_block_fuzz", "plain-short", std::string("\x01\x00", 2) + static_cast<char>(fox.size()) + fox);
  seed("lub_block_fuzz", "plain-long", std::string("\x01\x02", 2) + le32(static_cast<uint32_t>(text.size())) + text);
  // a control word with every token a literal (bit 31 the end marker), then the bytes
  std::string lz = le32(0x80000000u) + fox.substr(0, 31);
  seed("lub_block_fuzz", "lz-literals", std::string("\x01\x03", 2) + le32(31) + lz);
  // "abc" then a match of offset 3, length 3 (token f & 3 = 0: offset (f & 0xff) >> 2), then 11 literals
  std::string lzm = le32(0x80000000u | (1u << 3)) + "abc" + std::string(1, static_cast<char>(3 << 2)) + "defghijklmn";
  seed("lub_block_fuzz", "lz-match", std::string("\x01\x03", 2) + le32(17) + lzm);
  for (const std::string &chunk : {fox, text, std::string(500, 'z')}) {
    uint8_t *block = nullptr;
    int32_t len = 0;
    if (lub_block_encode(reinterpret_cast<const uint8_t *>(chunk.data()), static_cast<int32_t>(chunk.size()),
                         kestrix_default_key, &block, &len) != 0)
      exit(1);
    seed("lub_block_fuzz", "block-" + std::to_string(chunk.size()), "\x00" + std::string(reinterpret_cast<char *>(block), static_cast<size_t>(len)));
    free(block);
  }
  seed("lub_block_fuzz", "round-text", "\x02" + text);
  seed("lub_block_fuzz", "round-runs", "\x02" + std::string(300, 'a') + std::string(300, '\0') + fox);

  // lub_archive mode 1: records of name length, name, chunk length (2 bytes), chunk
  auto record = [](const std::string &name, const std::string &chunk) {
    return std::string(1, static_cast<char>(name.size() - 1)) + name + le16(static_cast<uint32_t>(chunk.size())) + chunk;
  };
  seed("lub_archive_fuzz", "records-modules",
       "\x01" + record("a", "return 1\n") + record("a/b", "return {x = 2}\n") + record("pkg/init", "return 'pkg'\n"));
  seed("lub_archive_fuzz", "records-shadowed",
       "\x01" + record("a/b/init", "return 'init'\n") + record("a/b", "return 'b'\n") + record("m", "syntax error here"));

  // engine: creation text, set text, PCM
  const std::string json = "{\"aecBinPath\": \"@/aec_default.rbin\", \"agcBinPath\": \"@/agc_default.rbin\"}";
  std::string pcm;
  for (int i = 0; i < 1024; i++) pcm += le16(static_cast<uint32_t>(static_cast<int16_t>(3000 * sin(i * 0.07))));
  seed("engine_fuzz", "defaults", json + '\0' + "{\"voipSwitch\": 1}" + '\0' + pcm);
  seed("engine_fuzz", "switch-off", json + '\0' + "{\"VOIPSWITCH\": false}" + '\0' + pcm);
  seed("engine_fuzz", "missing-key", "{\"aecBinPath\": \"@/aec_default.rbin\"}" + std::string(1, '\0') + "{}");
  seed("engine_fuzz", "not-json", std::string("[1, 2") + '\0' + "x");

  recording("stereo.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 16000, 2, 800);
  recording("three.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_24, 16000, 3, 400);
  recording("mono.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 16000, 1, 400);
  recording("eight-khz.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 8000, 2, 400);
  recording("stereo.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 16000, 2, 800);
  recording("float.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 16000, 2, 300);
  return 0;
}
