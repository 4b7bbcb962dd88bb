// The offline runner on a fuzzed audio file with the default archives. Whatever the file, the
// runner ends with status 0, 1 or 2, and a failure leaves nothing in the output folder and the
// input folder as it was. A success writes exactly the two streams, which are removed again.
#include <sys/stat.h>

#include <algorithm>

#include "aecagc_run.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string dir = fuzz_scratch();
  const std::string inDir = dir + "/in", outDir = dir + "/out";
  mkdir(inDir.c_str(), 0700);
  mkdir(outDir.c_str(), 0700);
  const std::string input = inDir + "/take.wav";
  if (!fuzz_write_file(input, data, size)) abort();
  static FILE *null = fopen("/dev/null", "w");
  std::string args[] = {"aecagc-run", input, "-o", outDir};
  char *argv[4];
  for (int i = 0; i < 4; i++) argv[i] = &args[i][0];
  const int status = aecagc_run(4, argv, null, null);
  FUZZ_CHECK(status == 0 || status == 1 || status == 2);
  FUZZ_CHECK(fuzz_listing(inDir) == std::vector<std::string>{"take.wav"});
  std::vector<std::string> out = fuzz_listing(outDir);
  std::sort(out.begin(), out.end());
  if (status != 0) {
    FUZZ_CHECK(out.empty());
    return 0;
  }
  FUZZ_CHECK((out == std::vector<std::string>{"take.aec.wav", "take.voip.wav"}));
  for (const std::string &name : out) unlink((outDir + "/" + name).c_str());
  return 0;
}
