// aecagc-tune: searches echo canceller archive values over labelled scenes (aecagc-scene --corpus,
// or recordings given the same sidecar and truth files) and writes the best configuration text.
//   aecagc-tune [options] SCENE... (sidecars NAME.scene, or folders holding them)
//   -o FILE             the tuned text (default tuned_aec.cfg), ready for
//                       rbin pack my.rbin ./aec.cfg.r=FILE
//   --base FILE         text whose values start the search and whose lines are kept (default:
//                       the build's resources/aec/aec.cfg)
//   --trials N          candidates evaluated (default 200)      --seed S   search seed (default 1)
//   -j N                parallel candidates (default: all cores)
//   --max-double-loss D near-end loss allowed in double talk, dB, every scene (default 1)
//   --max-near-loss D   near-end loss allowed alone, dB, every scene (default 0.5)
//   --min-segsnr D      lowest mean segmental SNR, dB (default: the base's less 1 dB)
//   --max-converge S    seconds to 20 dB from cold allowed, every scene that reaches it (default:
//                       no limit)
//   --mean-limits       the loss and convergence limits hold for the mean over the scenes
//                       instead of each scene
//   --keys K,...        tune only these keys (default: every key the search knows)
// Objective: the mean over scenes of the ERLE median (path-change scenes also count their
// recovery 2-5 s after the change), among candidates within the limits; outside them each dB
// beyond a limit (or second beyond the convergence limit) costs 10 dB, so a search from a start
// outside the limits walks into them.
// The search is random in a box around the tunable keys (logarithmic for scale-like values),
// then ever closer around the best so far; candidates are drawn from the seed and the results
// of earlier rounds only, so a seed gives the same text on any number of threads. Each candidate
// is packed with rbin and run with aecagc-run (the tools beside this one), and scored in
// process. Exit status 0, 1 on a failure (one message on standard error), 2 on bad usage.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "scene_corpus.h"
#include "scene_eval.h"
#include "tool_file.h"

#ifndef AECAGC_TUNE_BASE
#define AECAGC_TUNE_BASE "aec.cfg"
#endif

extern char **environ;

namespace {

const int kBatch = 12;  // candidates per round

// A tunable key: its range, logarithmic or linear, or a set of integer choices.
struct knob {
  const char *key;
  double lo, hi;
  bool log;
  std::vector<int> choices;  // non-empty: integer choices
};

const std::vector<knob> &knobs() {
  static const std::vector<knob> k = {
      {"frameShift", 0, 0, false, {128, 256}},
      {"taps", 0, 0, false, {8, 12, 16, 20, 24, 32}},
      {"preemph", 0.8, 0.97, false, {}},
      {"RxxLembda", 0.1, 1.0, true, {}},
      {"deltaMax", 1e-4, 1e-2, true, {}},
      {"errPowerGain", 0.5, 10, true, {}},
      {"RxxStartup", 0, 0, false, {0, 1}},
      {"miuTrack", 0.01, 1.0, true, {}},
      {"miuPartNorm", 0, 0, false, {0, 1}},
      {"dtGuard", 0, 0, false, {0, 1}},
      {"dtHold", 0.5, 8, true, {}},
      {"eeCohenLambda", 0.5, 16, true, {}},
      {"leakFactor", 1.0, 3.0, false, {}},
      {"gamma", 0.002, 0.05, true, {}},
      {"priorMin", 1e-5, 3e-3, true, {}},
      {"refVadFlag", 0, 0, false, {0, 1}},
      {"resTaps", 0, 0, false, {0, 20, 26, 32}},
      {"resStep", 0.02, 1.0, true, {}},
      {"resCoh", 0.3, 0.95, false, {}},
      {"resCohTau", 0.02, 0.2, true, {}},
      {"resGate", 0.0, 0.9, false, {}},
      {"resOver", 0.0, 1.0, false, {}},
      {"resOverFar", 1.0, 16.0, true, {}},
      {"resFar", 0.4, 0.95, false, {}},
      {"resFarMic", 0.0, 0.8, false, {}},
      {"resFarGain", 3e-3, 1.0, true, {}},
      {"resFloor", 1e-3, 0.1, true, {}},
      {"resStartup", 1.0, 6.0, false, {}},
      {"resStartupTime", 0.5, 8.0, true, {}},
      {"resHold", 0.0, 0.3, false, {}},
      {"resJump", 2.0, 100.0, true, {}},
      {"resJumpRise", 0.5, 20.0, true, {}},
      {"resJumpFar", 0.5, 1.0, false, {}},
      {"shadowMiu", 0.01, 0.3, true, {}},
      {"shadowRatio", 0.5, 0.95, false, {}},
      {"shadowTau", 0.02, 0.5, true, {}},
      {"resCalFar", 0.2, 0.9, false, {}},
      {"resCalTau", 0.3, 4.0, true, {}},
      {"resCalNear", 0.0, 0.3, false, {}},
      {"pfNearCoh", 0, 0, false, {0, 2, 3, 4, 6}},
      {"resJumpErr", 0.3, 0.95, false, {}},
      {"resCohClear", 0.2, 0.8, false, {}},
      {"resCohClearTime", 0.5, 8.0, true, {}},
      {"resFarStart", 0.1, 0.65, false, {}},
      {"resFarStartTime", 0.5, 6.0, true, {}},
      {"resRearm", 0, 0, false, {0, 1, 2, 3, 6}},
  };
  return k;
}

typedef std::map<std::string, std::string> values;

struct rng64 {  // splitmix64: the search's only randomness
  uint64_t s;
  uint64_t next() {
    uint64_t z = (s += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
  }
  double unit() { return static_cast<double>(next() >> 11) / 9007199254740992.0; }
};

std::string fmt(double v) {
  char b[32];
  snprintf(b, sizeof b, "%.4g", v);
  return b;
}

// A candidate near `from`: each knob moved with probability 1/2 by at most `width` of its
// range (in log for log knobs); width 1 draws uniformly in the whole box.
values perturb(const values &from, rng64 &r, double width, const std::vector<std::string> &only) {
  values v = from;
  for (const knob &k : knobs()) {
    if (!only.empty() && std::find(only.begin(), only.end(), k.key) == only.end()) continue;
    if (width < 1 && r.unit() < 0.5) continue;
    if (!k.choices.empty()) {
      v[k.key] = std::to_string(k.choices[static_cast<size_t>(r.unit() * k.choices.size()) % k.choices.size()]);
      continue;
    }
    const double lo = k.log ? std::log(k.lo) : k.lo, hi = k.log ? std::log(k.hi) : k.hi;
    double x;
    if (width >= 1 || from.count(k.key) == 0) {
      x = lo + (hi - lo) * r.unit();
    } else {
      const double c = atof(from.at(k.key).c_str());
      const double cx = k.log ? std::log(std::max(c, k.lo)) : c;
      x = std::max(lo, std::min(hi, cx + (2 * r.unit() - 1) * width * (hi - lo)));
    }
    v[k.key] = fmt(k.log ? std::exp(x) : x);
  }
  return v;
}

// The base text with each value of v set: an existing "key = value;" line keeps its comment,
// a missing key is added at the top of the block "config", or "switch" for the flags there.
std::string apply_values(const std::string &base, const values &v) {
  std::string t = base;
  for (const auto &kv : v) {
    const std::string pat = kv.first + " = ";
    size_t at = std::string::npos;
    for (size_t p = t.find(pat); p != std::string::npos; p = t.find(pat, p + 1))
      if (p == 0 || t[p - 1] == ' ' || t[p - 1] == '\n') {
        at = p;
        break;
      }
    if (at != std::string::npos) {
      // "key = new; # tuned (base old)": the line's old comment may no longer hold
      const size_t from = at + pat.size(), to = t.find(';', from);
      if (to == std::string::npos) continue;
      const std::string old = t.substr(from, to - from);
      if (old == kv.second) continue;
      const size_t eol = std::min(t.find('\n', to), t.size());
      t.replace(from, eol - from, kv.second + ";  # tuned (base " + old + ")");
    } else {
      const std::string block = kv.first == "refVadFlag" ? "switch = {\n" : "config = {\n";
      const size_t b = t.find(block);
      const std::string line = "    " + kv.first + " = " + kv.second + ";  # tuned (absent in the base)\n";
      if (b != std::string::npos) t.insert(b + block.size(), line);
      else t += block + line + "}\n";
    }
  }
  return t;
}

struct figures {
  bool ok = false;  // ran and scored
  double erle = 0, nearLoss = 0, doubleLoss = 0, segSnr = 0;  // objective mean; losses (worst or mean); mean
  double converge = 0;  // seconds to 20 dB from cold (worst or mean); 0 when no scene reaches it
};

struct job {
  std::vector<labelled_scene> scenes;
  std::string base, rbin, runner, work;
  double maxDouble = 1, maxNear = 0.5, minSeg = -1e9, maxConverge = 1e9;
  bool meanLimits = false;  // the loss and convergence limits hold for the mean over scenes, not for every scene
};

bool spawn_wait(const std::vector<std::string> &args) {
  std::vector<char *> argv;
  for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  const int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return false;
  int st = 0;
  return waitpid(pid, &st, 0) == pid && WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

double mean_of(const std::vector<double> &v) {
  double s = 0;
  for (double x : v) s += x;
  return v.empty() ? 0 : s / v.size();
}

figures evaluate(const job &J, const values &v, int id) {
  figures f;
  const std::string dir = J.work + "/c" + std::to_string(id);
  if (mkdir(dir.c_str(), 0777) != 0 && errno != EEXIST) return f;
  const std::string cfg = dir + "/aec.cfg", arc = dir + "/aec.rbin";
  std::ofstream(cfg) << apply_values(J.base, v);
  if (!spawn_wait({J.rbin, "pack", arc, "./aec.cfg.r=" + cfg})) return f;
  std::vector<double> erle, seg, nearL, doubleL, conv;
  for (const labelled_scene &s : J.scenes) {
    const std::string in = J.work + "/" + s.name + ".wav", out = dir + "/out.wav";
    if (!spawn_wait({J.runner, in, "--aec-archive", arc, "--aec-out", out, "--voip-out", dir + "/voip.wav"})) return f;
    std::vector<std::vector<float>> o;
    std::vector<eval_figures> r;
    std::string err;
    int fs = 0;
    if (!scene_read_channels(out, &o, &fs, &err) || !scene_eval(s, o, -1, &r, &err)) return f;
    for (const eval_figures &e : r) {
      if (!std::isnan(e.erleDb)) erle.push_back(e.erleDb);
      if (!std::isnan(e.changeLateDb)) erle.push_back(e.changeLateDb);
      if (!std::isnan(e.segSnrDb)) seg.push_back(e.segSnrDb);
      if (!std::isnan(e.nearLossDb)) nearL.push_back(e.nearLossDb);
      if (!std::isnan(e.doubleLossDb)) doubleL.push_back(e.doubleLossDb);
      if (!std::isnan(e.convergeS)) conv.push_back(e.convergeS);
    }
  }
  f.ok = true;
  f.erle = mean_of(erle);
  f.segSnr = mean_of(seg);
  const auto worst = [](const std::vector<double> &x) { return x.empty() ? 0.0 : *std::max_element(x.begin(), x.end()); };
  f.nearLoss = J.meanLimits ? mean_of(nearL) : worst(nearL);
  f.doubleLoss = J.meanLimits ? mean_of(doubleL) : worst(doubleL);
  f.converge = J.meanLimits ? mean_of(conv) : worst(conv);
  return f;
}

bool feasible(const job &J, const figures &f) {
  return f.ok && f.nearLoss <= J.maxNear && f.doubleLoss <= J.maxDouble && f.segSnr >= J.minSeg &&
         f.converge <= J.maxConverge;
}

// What the search climbs: the ERLE less 10 dB per dB beyond a limit, so that from a start
// outside the limits it walks towards them; among candidates within the limits it is the ERLE.
double merit(const job &J, const figures &f) {
  if (!f.ok) return -1e9;
  const double over = std::max(0.0, f.nearLoss - J.maxNear) + std::max(0.0, f.doubleLoss - J.maxDouble) +
                      std::max(0.0, J.minSeg - f.segSnr) + std::max(0.0, f.converge - J.maxConverge);
  return f.erle - 10 * over;
}

// The better of two results: within the limits beats outside, then the merit.
bool better(const job &J, const figures &a, const figures &b) {
  if (feasible(J, a) != feasible(J, b)) return feasible(J, a);
  return merit(J, a) > merit(J, b);
}

// Sidecars named directly or found in folders, sorted for a stable order.
void collect(const std::string &path, std::vector<std::string> *out) {
  DIR *d = opendir(path.c_str());
  if (d == nullptr) {
    out->push_back(path);
    return;
  }
  std::vector<std::string> v;
  while (dirent *e = readdir(d)) {
    const std::string n = e->d_name;
    if (n.size() > 6 && n.compare(n.size() - 6, 6, ".scene") == 0) v.push_back(path + "/" + n);
  }
  closedir(d);
  std::sort(v.begin(), v.end());
  out->insert(out->end(), v.begin(), v.end());
}

std::string sibling(const char *argv0, const std::string &rel) {
  std::string self = argv0;
  const size_t k = self.rfind('/');
  return (k == std::string::npos ? std::string(".") : self.substr(0, k)) + "/" + rel;
}

}  // namespace

int main(int argc, char **argv) {
  job J;
  std::string outPath = "tuned_aec.cfg", basePath = AECAGC_TUNE_BASE;
  int trials = 200, jobs = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  uint64_t seed = 1;
  bool minSegGiven = false;
  std::vector<std::string> sidecars, only;
  const char *usage =
      "usage: aecagc-tune [-o FILE] [--base FILE] [--trials N] [--seed S] [-j N] [--max-double-loss D]\n"
      "                   [--max-near-loss D] [--min-segsnr D] [--max-converge S] [--mean-limits]\n"
      "                   [--keys K,...] SCENE...\n";
  for (int i = 1; i < argc; i++) {
    const std::string a = argv[i];
    const bool more = i + 1 < argc;
    if ((a == "-o") && more) outPath = argv[++i];
    else if (a == "--base" && more) basePath = argv[++i];
    else if (a == "--trials" && more) trials = atoi(argv[++i]);
    else if (a == "--seed" && more) seed = strtoull(argv[++i], nullptr, 10);
    else if (a == "-j" && more) jobs = atoi(argv[++i]);
    else if (a == "--max-double-loss" && more) J.maxDouble = atof(argv[++i]);
    else if (a == "--max-near-loss" && more) J.maxNear = atof(argv[++i]);
    else if (a == "--max-converge" && more) J.maxConverge = atof(argv[++i]);
    else if (a == "--mean-limits") J.meanLimits = true;
    else if (a == "--keys" && more) {
      for (std::string rest = argv[++i]; !rest.empty();) {
        const size_t c = rest.find(',');
        only.push_back(rest.substr(0, c));
        rest = c == std::string::npos ? "" : rest.substr(c + 1);
      }
    }
    else if (a == "--min-segsnr" && more) {
      J.minSeg = atof(argv[++i]);
      minSegGiven = true;
    } else if (!a.empty() && a[0] != '-') collect(a, &sidecars);
    else {
      fputs(usage, stderr);
      return 2;
    }
  }
  if (sidecars.empty() || trials < 1 || jobs < 1) {
    fputs(usage, stderr);
    return 2;
  }
  // a misspelt key would leave every candidate the base text, reported as a finished search
  for (const std::string &key : only)
    if (std::none_of(knobs().begin(), knobs().end(), [&](const knob &k) { return key == k.key; })) {
      fprintf(stderr, "aecagc-tune: --keys: %s is not a key the search tunes\n", key.c_str());
      return 2;
    }
  if (read_file(basePath.c_str(), &J.base) != nullptr) {
    fprintf(stderr, "aecagc-tune: cannot read %s\n", basePath.c_str());
    return 1;
  }
  J.rbin = sibling(argv[0], "../rbin/rbin");
  J.runner = sibling(argv[0], "aecagc-run");
  char tmpl[] = "/tmp/aecagc-tune.XXXXXX";
  if (mkdtemp(tmpl) == nullptr) {
    fprintf(stderr, "aecagc-tune: cannot make a work folder\n");
    return 1;
  }
  J.work = tmpl;
  for (const std::string &p : sidecars) {
    labelled_scene s;
    std::string err;
    if (!scene_corpus_read(p, &s, &err)) {
      fprintf(stderr, "aecagc-tune: %s\n", err.c_str());
      return 1;
    }
    s.name = "scene" + std::to_string(J.scenes.size());
    if (!scene_corpus_write(s, J.work, &err)) {  // the runner reads its own copy
      fprintf(stderr, "aecagc-tune: %s\n", err.c_str());
      return 1;
    }
    J.scenes.push_back(s);
  }

  // Round 0: the base alone; later rounds: a batch of kBatch candidates (whatever -j is, so the
  // seed alone decides), the first half drawn in
  // the whole box while the search is young, the rest ever closer around the best.
  rng64 rnd{seed};
  std::vector<values> cand;
  std::vector<figures> res;
  int best = 0;
  cand.push_back(values{});
  res.push_back(evaluate(J, cand[0], 0));
  if (!res[0].ok) {
    fprintf(stderr, "aecagc-tune: the base configuration does not run (tools %s, %s)\n", J.rbin.c_str(),
            J.runner.c_str());
    return 1;
  }
  if (!minSegGiven) J.minSeg = res[0].segSnr - 1;
  std::mutex mu;
  while (static_cast<int>(cand.size()) < trials) {
    const int batch = std::min(trials - static_cast<int>(cand.size()), kBatch);
    const double progress = static_cast<double>(cand.size()) / trials;
    const int first = static_cast<int>(cand.size());
    for (int b = 0; b < batch; b++) {
      const bool wide = progress < 0.3 && b % 2 == 0;
      cand.push_back(perturb(cand[best], rnd, wide ? 1.0 : 0.25 * (1 - progress) + 0.03, only));
    }
    res.resize(cand.size());
    std::atomic<int> next{first};
    std::vector<std::thread> pool;
    for (int t = 0; t < jobs; t++)
      pool.emplace_back([&] {
        for (int i; (i = next++) < static_cast<int>(cand.size());) {
          figures f = evaluate(J, cand[i], i);
          std::lock_guard<std::mutex> lock(mu);
          res[i] = f;
        }
      });
    for (std::thread &t : pool) t.join();
    for (int i = first; i < static_cast<int>(cand.size()); i++)
      if (better(J, res[i], res[best])) best = i;
    const int done = static_cast<int>(cand.size()), width = 30, fill = done * width / trials;
    fprintf(stderr, "\r[%s%s] %d/%d  best ERLE %s dB", std::string(fill, '#').c_str(),
            std::string(width - fill, ' ').c_str(), done, trials, fmt(res[best].erle).c_str());
  }
  fputc('\n', stderr);
  fprintf(stderr, "base: ERLE %.2f dB, losses %.2f / %.2f dB, segmental SNR %.1f dB, 20 dB from cold in %.2f s\n",
          res[0].erle, res[0].nearLoss, res[0].doubleLoss, res[0].segSnr, res[0].converge);
  const bool within = feasible(J, res[best]);
  const figures &b = res[best], &z = res[0];
  char head[512];
  snprintf(head, sizeof head,
           "# Tuned by aecagc-tune (seed %llu, %d candidates, %zu scenes%s). Best: mean ERLE %.1f dB, %s near-end\n"
           "# loss %.2f dB alone and %.2f dB in double talk, mean segmental SNR %.1f dB, 20 dB from cold in\n"
           "# %.2f s (base: %.1f dB, %.2f, %.2f, %.1f dB, %.2f s). Pack it with: rbin pack my.rbin ./aec.cfg.r=%s\n",
           static_cast<unsigned long long>(seed), trials, J.scenes.size(), within ? "" : ", outside the limits", b.erle, J.meanLimits ? "mean" : "worst", b.nearLoss, b.doubleLoss,
           b.segSnr, b.converge, z.erle, z.nearLoss, z.doubleLoss, z.segSnr, z.converge, outPath.c_str());
  std::ofstream out(outPath);
  out << head << apply_values(J.base, cand[best]);
  if (!out) {
    fprintf(stderr, "aecagc-tune: cannot write %s\n", outPath.c_str());
    return 1;
  }
  fprintf(stderr, "%s", head);
  if (!within) fprintf(stderr, "aecagc-tune: no candidate met the limits; %s holds the closest\n", outPath.c_str());
  std::string rm = "rm -rf " + J.work;
  if (system(rm.c_str()) != 0) fprintf(stderr, "aecagc-tune: %s left behind\n", J.work.c_str());
  return within ? 0 : 1;
}
