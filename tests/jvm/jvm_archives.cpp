// jvm_archives DIR: writes the resource archives the JVM tests and benchmark drive the library
// with, into DIR:
//   aec_2ch.rbin   2 channels at 16 kHz, microphone 0, reference 1, 128-sample frames;
//   aec_pass.rbin  2 microphone channels and no reference: the aec stream is the input, byte
//                  for byte, so the Java side can check every byte it receives;
//   agc_2ch.rbin   the gain controller for both, 160-sample frames, microphone 0, reference 1;
//   aec_8ch.rbin, agc_8ch.rbin  the processors' built-in 8-channel layout, 512-sample frames.
// Exit status 0, or 1 with a line on standard error when a file cannot be written.
#include <stdio.h>

#include <string>

#include "test_archives.h"

int main(int argc, char **argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: jvm_archives DIR\n");
    return 1;
  }
  const std::string dir = argv[1];
  // the far-end detector's band must end below the 129 bins of a 128-sample frame
  const char aec2[] =
      "input = { wavChan = 2; micChan = 1; refChan = 1; };\nconfig = { frameShift = 128; };\n"
      "farend_vad_config = { farendVadBinEnd = 60; };\n";
  const char aecPass[] = "input = { wavChan = 2; micChan = 2; refChan = 0; };\nconfig = { frameShift = 128; };\n";
  const char agc2[] = "param = { frameSize = 160; };\ninput = { wavChan = 2; micNum = 1; refNum = 1; };\n";
  const char aec8[] = "config = { frameShift = 512; };\n";
  const char agc8[] = "param = { frameSize = 160; };\n";
  const std::string written[] = {
      write_aec_archive(dir, "aec_2ch.rbin", aec2),
      write_aec_archive(dir, "aec_pass.rbin", aecPass),
      write_agc_archive(dir, "agc_2ch.rbin", agc2, 112, 20200102u),
      write_aec_archive(dir, "aec_8ch.rbin", aec8),
      write_agc_archive(dir, "agc_8ch.rbin", agc8, 112, 20200102u),
  };
  for (const std::string &path : written) {
    if (path.empty()) {
      fprintf(stderr, "jvm_archives: cannot write the archives into %s\n", dir.c_str());
      return 1;
    }
  }
  return 0;
}
