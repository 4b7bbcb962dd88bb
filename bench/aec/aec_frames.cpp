// aec_frames MICS REFS FRAMES [KEYS]: runs FRAMES frames of seeded noise (every channel active,
// so every frame filters and adapts) through an echo canceller of MICS microphones and REFS
// references at frameShift 256, 16 taps, constrainParts 2 (KEYS, "key = value; ...", added to
// its config block), after 8 frames to converge a little. A fixed amount of work for an
// instruction count: arm_instructions.sh runs it under qemu-arm for the instructions per frame of
// the 32-bit ARM build, which Google Benchmark's timed loops cannot give. Exit status 1 on bad
// arguments or a refused configuration.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "aec/aec_api.h"
#include "noise_frames.h"
#include "rbin_writer.h"
#include "test_temp_dir.h"

int main(int argc, char **argv) {
  if (argc < 4 || argc > 5) {
    fprintf(stderr, "usage: aec_frames MICS REFS FRAMES [KEYS]\n");
    return 1;
  }
  const int mics = atoi(argv[1]), refs = atoi(argv[2]), frames = atoi(argv[3]);
  if (mics < 1 || refs < 1 || frames < 0) {
    fprintf(stderr, "aec_frames: MICS and REFS from 1, FRAMES from 0\n");
    return 1;
  }
  const std::string text = "config = { frameShift = 256; taps = 16; constrainParts = 2; " +
                           std::string(argc == 5 ? argv[4] : "") + " } input = { wavChan = " + std::to_string(mics + refs) +
                           "; micChan = " + std::to_string(mics) + "; refChan = " + std::to_string(refs) + "; }";
  const std::string path = test_temp_dir() + "/aec_frames.rbin";
  rbin_write_file(path, {{"./aec.cfg.r", text}});
  aec_api *api = AEC_API_New(path.c_str());
  if (api == nullptr) {
    fprintf(stderr, "aec_frames: configuration refused: %s\n", text.c_str());
    return 1;
  }
  const int S = AEC_API_FrameSizeGet(api), B = AEC_API_BlockSize(api);
  const int kFrames = 8;
  const std::vector<uint8_t> pcm = noiseFrames(kFrames, S * B);
  for (int f = 0; f < kFrames + frames; f++) aecApiChannDataPartition(api, pcm.data() + f % kFrames * S * B, S * B);
  AEC_API_Delete(api);
  return 0;
}
