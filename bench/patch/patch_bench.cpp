// patch_bench [OLD [NEW]]: time and peak memory of creating and applying a patch with this
// library's bsdiff43/bspatch43 and with the distribution's bsdiff/bspatch (the same algorithm in
// the older three-stream BSDIFF40 container), side by side, as ratios. Each command runs as a
// child process; the best wall time of kRuns runs and the peak resident set (wait4's ru_maxrss)
// are shown. Without NEW, NEW is OLD with the edits of a new build: scattered changed words,
// an inserted and a removed block. The records inside both containers are compared as well.
#include <bzlib.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

#include "bsformat.h"

namespace {

const int kRuns = 3;
const unsigned kSeed = 4321;  // edits of the generated new file

struct run_stats {
  bool ok = true;
  double best_s = 1e30;
  long peak_kb = 0;
};

std::vector<uint8_t> read_file(const std::string &p) {
  std::vector<uint8_t> d;
  FILE *f = fopen(p.c_str(), "rb");
  if (f == nullptr) return d;
  uint8_t buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) d.insert(d.end(), buf, buf + n);
  fclose(f);
  return d;
}

bool write_file(const std::string &p, const std::vector<uint8_t> &d) {
  FILE *f = fopen(p.c_str(), "wb");
  if (f == nullptr) return false;
  const bool ok = d.empty() || fwrite(d.data(), d.size(), 1, f) == 1;
  return fclose(f) == 0 && ok;
}

// Runs argv[0] (searched on PATH) kRuns times; status 0 is success.
run_stats run(const std::vector<std::string> &args) {
  run_stats st;
  std::vector<char *> argv;
  for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);
  for (int r = 0; r < kRuns && st.ok; r++) {
    timespec t0, t1;
    clock_gettime(CLOCK_MONOTONIC, &t0);
    const pid_t pid = fork();
    if (pid == 0) {
      execvp(argv[0], argv.data());
      _exit(127);
    }
    int status = 0;
    rusage ru;
    if (pid < 0 || wait4(pid, &status, 0, &ru) != pid) {
      st.ok = false;
      break;
    }
    clock_gettime(CLOCK_MONOTONIC, &t1);
    st.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    const double s = (t1.tv_sec - t0.tv_sec) + (t1.tv_nsec - t0.tv_nsec) * 1e-9;
    if (s < st.best_s) st.best_s = s;
    if (ru.ru_maxrss > st.peak_kb) st.peak_kb = ru.ru_maxrss;
  }
  return st;
}

bool bunzip(const uint8_t *z, size_t n, std::vector<uint8_t> *out) {
  bz_stream s;
  memset(&s, 0, sizeof s);
  if (BZ2_bzDecompressInit(&s, 0, 0) != BZ_OK) return false;
  s.next_in = reinterpret_cast<char *>(const_cast<uint8_t *>(z));
  s.avail_in = static_cast<unsigned>(n);
  char buf[65536];
  int rc;
  do {
    s.next_out = buf;
    s.avail_out = sizeof buf;
    rc = BZ2_bzDecompress(&s);
    out->insert(out->end(), buf, buf + (sizeof buf - s.avail_out));
  } while (rc == BZ_OK && (s.avail_in > 0 || s.avail_out == 0));
  BZ2_bzDecompressEnd(&s);
  return rc == BZ_STREAM_END;
}

// The body of a BSDIFF43 patch.
bool body43(const std::vector<uint8_t> &p, std::vector<uint8_t> *body) {
  if (p.size() < 24 || memcmp(p.data(), kBsdiffMagic, 16) != 0) return false;
  return p.size() == 24 || bunzip(p.data() + 24, p.size() - 24, body);
}

// The same records rebuilt from a BSDIFF40 patch: a 32-byte header (magic, control and
// difference stream lengths, new size), then the control, difference and extra streams.
bool body40(const std::vector<uint8_t> &p, std::vector<uint8_t> *body) {
  if (p.size() < 32 || memcmp(p.data(), "BSDIFF40", 8) != 0) return false;
  const int64_t cl = bs_num_read(&p[8]), dl = bs_num_read(&p[16]);
  if (cl < 0 || dl < 0 || static_cast<uint64_t>(32 + cl + dl) > p.size()) return false;
  std::vector<uint8_t> ctrl, diff, extra;
  if (!bunzip(&p[32], cl, &ctrl) || !bunzip(&p[32 + cl], dl, &diff) ||
      !bunzip(&p[32 + cl + dl], p.size() - 32 - cl - dl, &extra))
    return false;
  size_t di = 0, ei = 0;
  for (size_t at = 0; at + 24 <= ctrl.size(); at += 24) {
    const int64_t x = bs_num_read(&ctrl[at]), y = bs_num_read(&ctrl[at + 8]);
    if (x < 0 || y < 0 || di + x > diff.size() || ei + y > extra.size()) return false;
    body->insert(body->end(), &ctrl[at], &ctrl[at] + 24);
    body->insert(body->end(), diff.begin() + di, diff.begin() + di + x);
    body->insert(body->end(), extra.begin() + ei, extra.begin() + ei + y);
    di += x;
    ei += y;
  }
  return true;
}

// A "new build" of old: a changed 4-byte word every ~2 KiB (moved addresses), 64 KiB of new
// code inserted at 1/3, 32 KiB removed at 2/3.
std::vector<uint8_t> edited(const std::vector<uint8_t> &old) {
  std::mt19937 rng(kSeed);
  std::vector<uint8_t> nw = old;
  for (size_t i = 0; i + 4 < nw.size(); i += 1024 + rng() % 2048)
    for (int k = 0; k < 4; k++) nw[i + k] = static_cast<uint8_t>(rng());
  std::vector<uint8_t> ins(65536);
  for (auto &c : ins) c = static_cast<uint8_t>(rng());
  nw.insert(nw.begin() + nw.size() / 3, ins.begin(), ins.end());
  const size_t cut = nw.size() * 2 / 3;
  if (nw.size() > cut + 32768) nw.erase(nw.begin() + cut, nw.begin() + cut + 32768);
  return nw;
}

struct tool_result {
  run_stats diff, apply;
  long patch_bytes = 0;
  bool exact = false;
  std::vector<uint8_t> body;
};

tool_result measure(const char *diff_cmd, const char *apply_cmd, const std::string &oldp,
                    const std::string &newp, const std::string &dir, const std::string &tag,
                    const std::vector<uint8_t> &want, bool bsdiff43) {
  tool_result r;
  const std::string patchp = dir + "/" + tag + ".patch", outp = dir + "/" + tag + ".out";
  r.diff = run({diff_cmd, oldp, newp, patchp});
  if (!r.diff.ok) return r;
  const std::vector<uint8_t> p = read_file(patchp);
  r.patch_bytes = static_cast<long>(p.size());
  if (!(bsdiff43 ? body43(p, &r.body) : body40(p, &r.body))) r.body.clear();
  r.apply = run({apply_cmd, oldp, outp, patchp});
  r.exact = r.apply.ok && read_file(outp) == want;
  return r;
}

}  // namespace

int main(int argc, char **argv) {
  std::string oldp = argc > 1 ? argv[1] : (access("/usr/bin/git", R_OK) == 0 ? "/usr/bin/git" : argv[0]);
  char tmpl[] = "/tmp/patch_bench_XXXXXX";
  if (mkdtemp(tmpl) == nullptr) {
    perror("mkdtemp");
    return 1;
  }
  const std::string dir = tmpl;
  const std::vector<uint8_t> old = read_file(oldp);
  std::string newp = argc > 2 ? argv[2] : dir + "/new";
  std::vector<uint8_t> nw = argc > 2 ? read_file(newp) : edited(old);
  if (argc <= 2 && !write_file(newp, nw)) {
    fprintf(stderr, "cannot write %s\n", newp.c_str());
    return 1;
  }
  printf("old %s: %zu bytes; new %s: %zu bytes; best of %d runs\n", oldp.c_str(), old.size(),
         argc > 2 ? newp.c_str() : "(edited copy of old)", nw.size(), kRuns);

  const tool_result ours =
      measure(PATCH_BSDIFF43, PATCH_BSPATCH43, oldp, newp, dir, "ours", nw, true);
  const tool_result ref = measure("bsdiff", "bspatch", oldp, newp, dir, "ref", nw, false);

  printf("%-22s %10s %10s %10s %10s %10s %6s\n", "tool", "diff s", "diff MiB", "patch B",
         "apply s", "apply MiB", "exact");
  auto row = [](const char *name, const tool_result &r) {
    if (!r.diff.ok) {
      printf("%-22s  (not run: command failed or missing)\n", name);
      return;
    }
    printf("%-22s %10.3f %10.1f %10ld %10.3f %10.1f %6s\n", name, r.diff.best_s,
           r.diff.peak_kb / 1024.0, r.patch_bytes, r.apply.best_s, r.apply.peak_kb / 1024.0,
           r.exact ? "yes" : "NO");
  };
  row("bsdiff43/bspatch43", ours);
  row("bsdiff/bspatch (ref)", ref);
  if (ours.diff.ok && ref.diff.ok && ref.apply.ok) {
    printf("ratio ours/ref: diff time %.2f, diff memory %.2f, apply time %.2f, apply memory %.2f, "
           "patch size %.3f\n",
           ours.diff.best_s / ref.diff.best_s, double(ours.diff.peak_kb) / ref.diff.peak_kb,
           ours.apply.best_s / ref.apply.best_s, double(ours.apply.peak_kb) / ref.apply.peak_kb,
           double(ours.patch_bytes) / ref.patch_bytes);
    printf("records identical: %s\n",
           !ours.body.empty() && ours.body == ref.body ? "yes" : "NO");
  }
  const std::string rm = "rm -rf '" + dir + "'";
  if (system(rm.c_str()) != 0) fprintf(stderr, "could not remove %s\n", dir.c_str());
  return ours.exact ? 0 : 1;
}
