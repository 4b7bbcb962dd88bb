// aecagc-run/run_wav.h: audio files for the offline runner, through libsndfile (WAV, FLAC and the
// other formats it reads). Samples cross as int32 scaled to the full 32-bit range, whatever the
// file's width. An output is written under a temporary name in its own folder and renamed to its
// final name only by run_output_commit, so no half-written file ever carries that name; an
// abandoned output leaves nothing behind. One thread at a time. Failures return false with a
// one-line reason in *err.
#pragma once
#include <sndfile.h>
#include <stdint.h>

#include <string>

struct run_input {
  SNDFILE *sf = nullptr;
  SF_INFO info{};  // frames, samplerate, channels
  std::string path;
};

bool run_input_open(run_input *in, const std::string &path, std::string *err);
int64_t run_input_read(run_input *in, int32_t *frames, int64_t n);  // interleaved frames read; 0 at end
void run_input_close(run_input *in);                                // accepts a closed input

struct run_output {
  SNDFILE *sf = nullptr;
  std::string path;  // final name
  std::string tmp;   // name while being written
  int channels = 0;
  int64_t frames = 0;  // frames written so far
};

// A WAV file of 16-bit (bytesPerSample 2) or 24-bit (3) PCM.
bool run_output_open(run_output *out, const std::string &path, int rate, int channels, int bytesPerSample,
                     std::string *err);
bool run_output_write(run_output *out, const int32_t *frames, int64_t n, std::string *err);
bool run_output_commit(run_output *out, std::string *err);  // close and rename to the final name
void run_output_abandon(run_output *out);                    // close and remove; accepts a closed output
void run_output_remove(const std::string &path);             // unlink a finished file; never a device or FIFO

// A file written under "<dir>/.<name>.XXXXXX" (mode 0666 less the umask), renamed on commit; an
// existing device or FIFO is opened and written in place instead (tmp left empty).
bool run_temp_create(const std::string &path, std::string *tmp, int *fd, std::string *err);
bool run_temp_commit(const std::string &tmp, const std::string &path, std::string *err);
