// Audio files of the offline runner.
#include "run_wav.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

bool run_input_open(run_input *in, const std::string &path, std::string *err) {
  in->path = path;
  in->info = SF_INFO{};
  in->sf = sf_open(path.c_str(), SFM_READ, &in->info);
  if (in->sf == nullptr) {
    // libsndfile reports a missing file as a generic open failure; say which
    *err = access(path.c_str(), R_OK) != 0 ? "cannot open " + path + ": " + strerror(errno)
                                          : "cannot read " + path + ": " + sf_strerror(nullptr);
    return false;
  }
  return true;
}

int64_t run_input_read(run_input *in, int32_t *frames, int64_t n) {
  // sf_readf_int gives every format scaled to the full int range
  return static_cast<int64_t>(sf_readf_int(in->sf, frames, static_cast<sf_count_t>(n)));
}

void run_input_close(run_input *in) {
  if (in->sf != nullptr) sf_close(in->sf);
  in->sf = nullptr;
}

bool run_temp_create(const std::string &path, std::string *tmp, int *fd, std::string *err) {
  // An existing device or FIFO (--voip-out /dev/null) is written in place: renaming a finished
  // file onto it would replace the device node with a regular file. O_NONBLOCK makes a FIFO
  // without a reader fail at once instead of waiting.
  struct stat st;
  if (stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
    *fd = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (*fd < 0 || fcntl(*fd, F_SETFL, fcntl(*fd, F_GETFL) & ~O_NONBLOCK) != 0) {
      *err = "cannot write " + path + ": " + strerror(errno);
      if (*fd >= 0) close(*fd);
      return false;
    }
    tmp->clear();
    return true;
  }
  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  std::string name = dir + "/." + base + ".XXXXXX";
  *fd = mkstemp(&name[0]);
  if (*fd < 0) {
    *err = "cannot write " + path + ": " + strerror(errno);
    return false;
  }
  // mkstemp makes the file private; the finished file gets the usual permissions
  const mode_t mask = umask(0);
  umask(mask);
  fchmod(*fd, 0666 & ~mask);
  *tmp = name;
  return true;
}

bool run_temp_commit(const std::string &tmp, const std::string &path, std::string *err) {
  if (tmp.empty()) return true;  // written in place
  if (rename(tmp.c_str(), path.c_str()) != 0) {
    *err = "cannot write " + path + ": " + strerror(errno);
    unlink(tmp.c_str());
    return false;
  }
  return true;
}

void run_output_remove(const std::string &path) {
  struct stat st;
  if (lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) unlink(path.c_str());
}

bool run_output_open(run_output *out, const std::string &path, int rate, int channels, int bytesPerSample,
                     std::string *err) {
  out->path = path;
  out->channels = channels;
  out->frames = 0;
  int fd;
  if (!run_temp_create(path, &out->tmp, &fd, err)) return false;
  SF_INFO info{};
  info.samplerate = rate;
  info.channels = channels;
  info.format = SF_FORMAT_WAV | (bytesPerSample == 3 ? SF_FORMAT_PCM_24 : SF_FORMAT_PCM_16);
  out->sf = sf_open_fd(fd, SFM_WRITE, &info, SF_TRUE);  // closes fd with the file
  if (out->sf == nullptr) {
    *err = "cannot write " + path + ": " + sf_strerror(nullptr);
    close(fd);
    unlink(out->tmp.c_str());
    return false;
  }
  return true;
}

bool run_output_write(run_output *out, const int32_t *frames, int64_t n, std::string *err) {
  if (sf_writef_int(out->sf, frames, static_cast<sf_count_t>(n)) != n) {
    *err = "cannot write " + out->path + ": " + sf_strerror(out->sf);
    return false;
  }
  out->frames += n;
  return true;
}

bool run_output_commit(run_output *out, std::string *err) {
  const int rc = sf_close(out->sf);
  out->sf = nullptr;
  if (rc != 0) {
    *err = "cannot write " + out->path + ": " + sf_error_number(rc);
    unlink(out->tmp.c_str());
    return false;
  }
  const bool ok = run_temp_commit(out->tmp, out->path, err);
  out->tmp.clear();
  return ok;
}

void run_output_abandon(run_output *out) {
  if (out->sf != nullptr) {
    sf_close(out->sf);
    out->sf = nullptr;
  }
  if (!out->tmp.empty()) unlink(out->tmp.c_str());
  out->tmp.clear();
}
