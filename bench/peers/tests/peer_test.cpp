// The peer runners on short seeded scenes: every peer gives an output of the input's length with
// the echo of each microphone taken down, in one and in two channels. The figures are far from
// what the peers reach on long scenes; they only tell a working runner from a broken one (wrong
// channel order, reference not reaching the canceller, frames out of place).
#include <gtest/gtest.h>
#include <math.h>

#include <algorithm>

#include "peer.h"
#include "scene.h"

namespace {

const int kFs = 16000;

// Full scale 1.0 to 16-bit PCM, clipped, as aecagc-scene writes the demo scene.
std::vector<int16_t> pcm16(const std::vector<float> &x) {
  std::vector<int16_t> y(x.size());
  for (size_t i = 0; i < x.size(); i++) y[i] = static_cast<int16_t>(lrintf(32767.0f * std::max(-1.0f, std::min(1.0f, x[i]))));
  return y;
}

// Interleaves channels of equal length.
std::vector<int16_t> interleave(const std::vector<std::vector<int16_t>> &c) {
  std::vector<int16_t> y(c.size() * c[0].size());
  for (size_t i = 0; i < c[0].size(); i++)
    for (size_t k = 0; k < c.size(); k++) y[i * c.size() + k] = c[k][i];
  return y;
}

// Energy of channel c of interleaved x over samples [from, to).
double energy(const std::vector<int16_t> &x, int chans, int c, int64_t from, int64_t to) {
  double e = 0;
  for (int64_t i = from; i < to; i++) e += static_cast<double>(x[i * chans + c]) * x[i * chans + c];
  return e;
}

// Verifies that each peer, on one microphone and one reference, returns the input's length (not
// a multiple of any frame) and takes the echo down by at least 10 dB in the second half of the
// far-end-only stretch; the voice of the near end alone stays within 6 dB (AGC aside).
TEST(PeerRun, EveryPeerRemovesEchoOfOneMicrophone) {
  const scene s = scene_make(3u, 8.0);
  const int64_t n = static_cast<int64_t>(s.mic.size()) - 77;
  const std::vector<int16_t> mic = pcm16(s.mic), ref = pcm16(s.ref);
  for (int k = 0; k < PEER_KINDS; k++) {
    SCOPED_TRACE(peer_name(static_cast<peer_kind>(k)));
    std::vector<int16_t> out;
    std::string err;
    ASSERT_TRUE(peer_run(static_cast<peer_kind>(k), peer_options{}, mic, ref, n, &out, &err)) << err;
    ASSERT_EQ(out.size(), static_cast<size_t>(n));
    const int64_t a = kFs, b = 2 * kFs;  // far end alone: [0, 2) s
    EXPECT_GT(10 * log10(energy(mic, 1, 0, a, b) / energy(out, 1, 0, a, b)), 10.0);
    const int64_t c = 2 * kFs + kFs / 2, d = 4 * kFs;  // near end alone: [2, 4) s, after the echo's tail
    if (k != PEER_WEBRTC_NS_AGC) {
      EXPECT_LT(fabs(10 * log10(energy(mic, 1, 0, c, d) / energy(out, 1, 0, c, d))), 6.0);
    }
  }
}

// Verifies that two microphones and two references keep their channels apart: microphone m holds
// only the echo of reference m, and each output channel comes out at least 10 dB lower in the
// second far-end turn (the scenes have no near end; SpeexDSP learns two paths per microphone).
TEST(PeerRun, TwoMicrophonesTwoReferencesStayInTheirChannels) {
  const scene s0 = scene_make(5u, 8.0, false), s1 = scene_make(6u, 8.0, false);
  const int64_t n = static_cast<int64_t>(s0.mic.size());
  const std::vector<int16_t> mic = interleave({pcm16(s0.mic), pcm16(s1.mic)});
  const std::vector<int16_t> ref = interleave({pcm16(s0.ref), pcm16(s1.ref)});
  peer_options o;
  o.mics = 2;
  o.refs = 2;
  for (peer_kind k : {PEER_SPEEX_PP, PEER_WEBRTC_NS}) {
    SCOPED_TRACE(peer_name(k));
    std::vector<int16_t> out;
    std::string err;
    ASSERT_TRUE(peer_run(k, o, mic, ref, n, &out, &err)) << err;
    ASSERT_EQ(out.size(), static_cast<size_t>(2 * n));
    for (int m = 0; m < 2; m++)
      EXPECT_GT(10 * log10(energy(mic, 2, m, 5 * kFs, 6 * kFs) / energy(out, 2, m, 5 * kFs, 6 * kFs)), 10.0) << "mic " << m;
  }
}

// Verifies that WebRTC's optional settings reach the library: the "-ext" set-up (extended filter,
// delay-agnostic mode) must give another output than the plain one. The library keys its options
// by the address of a static in an inline template, so a copy of ours hidden from it would drop
// every option without a word.
TEST(PeerRun, WebrtcOptionsReachTheLibrary) {
  const scene s = scene_make(4u, 4.0);
  const int64_t n = static_cast<int64_t>(s.mic.size());
  std::vector<int16_t> plain, ext;
  std::string err;
  peer_kind k;
  peer_options o;
  ASSERT_TRUE(peer_run(PEER_WEBRTC_NS, o, pcm16(s.mic), pcm16(s.ref), n, &plain, &err)) << err;
  ASSERT_TRUE(peer_kind_parse("webrtc-ext", &k, &o));
  ASSERT_TRUE(peer_run(k, o, pcm16(s.mic), pcm16(s.ref), n, &ext, &err)) << err;
  EXPECT_NE(plain, ext);
}

// Verifies that options the peers cannot take are refused with a reason instead of reaching them.
TEST(PeerRun, RefusesBadOptions) {
  struct {
    const char *name;
    peer_options o;
  } cases[] = {{"no microphone", {}}, {"no reference", {}}, {"44.1 kHz", {}}, {"no frame", {}}};
  cases[0].o.mics = 0;
  cases[1].o.refs = 0;
  cases[2].o.fs = 44100;
  cases[3].o.frame = 0;
  for (const auto &c : cases) {
    std::string err;
    EXPECT_EQ(peer_new(PEER_SPEEX_PP, c.o, &err), nullptr) << c.name;
    EXPECT_FALSE(err.empty()) << c.name;
  }
}

// Verifies the set-up names: each peer_name, the WebRTC "-ext" forms with both options on, and
// nothing else ("-ext" has no meaning for SpeexDSP).
TEST(PeerRun, ParsesSetUpNames) {
  for (int i = 0; i < PEER_KINDS; i++) {
    peer_kind k;
    peer_options o;
    ASSERT_TRUE(peer_kind_parse(peer_name(static_cast<peer_kind>(i)), &k, &o));
    EXPECT_EQ(k, i);
    EXPECT_FALSE(o.extendedFilter || o.delayAgnostic);
  }
  peer_kind k;
  peer_options o;
  ASSERT_TRUE(peer_kind_parse("webrtc-agc-ext", &k, &o));
  EXPECT_EQ(k, PEER_WEBRTC_NS_AGC);
  EXPECT_TRUE(o.extendedFilter && o.delayAgnostic);
  for (const char *bad : {"webrtc-ns", "speex-ext", "-ext", "webrtc-", ""}) EXPECT_FALSE(peer_kind_parse(bad, &k, &o)) << bad;
}

}  // namespace
