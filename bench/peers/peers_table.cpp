// peers_table: the side-by-side quality table of bench/peers/quality.sh. Reads the aecagc-eval
// --json results DIR/LABEL/NAME.json of every runner LABEL and prints, per scene kind and per
// microphone channel, the mean over the kind's scenes of each figure (NaN figures left out of
// their mean; "-" when no scene has one), one row per runner in the order given.
//   peers_table DIR LABEL...
// Exit status 0, 1 when no result could be read, 2 on bad usage.
#include <cjson/cJSON.h>
#include <dirent.h>
#include <math.h>
#include <stdio.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "tool_file.h"

namespace {

// The figures of aecagc-eval's JSON, in the table's column order.
const char *const kKeys[] = {"erle_db", "near_loss_db", "double_loss_db", "segsnr_db", "change_0_2_db", "change_2_5_db",
                             "converge_s"};
const char *const kHeads[] = {"ERLE", "near", "dt", "segSNR", "chg 0-2", "chg 2-5", "conv s"};
const int kFigures = sizeof kKeys / sizeof kKeys[0];
const char *const kKinds[] = {"far-only", "near-only", "double-talk", "path-change", "cold-start"};

struct sums {
  double sum[kFigures] = {};
  int n[kFigures] = {};
  int scenes = 0;
};

// results[label][kind][channel]; kind "all" sums every scene
typedef std::map<std::string, std::map<std::string, std::map<int, sums>>> results;

void add(sums *s, const cJSON *ch) {
  s->scenes++;
  for (int k = 0; k < kFigures; k++) {
    const cJSON *v = cJSON_GetObjectItemCaseSensitive(ch, kKeys[k]);
    if (cJSON_IsNumber(v) && std::isfinite(v->valuedouble)) {
      s->sum[k] += v->valuedouble;
      s->n[k]++;
    }
  }
}

// Every NAME.json of DIR/label; the number read.
int read_label(const std::string &dir, const std::string &label, results *r) {
  const std::string folder = dir + "/" + label;
  DIR *d = opendir(folder.c_str());
  if (d == nullptr) return 0;
  int count = 0;
  while (const dirent *e = readdir(d)) {
    const std::string name = e->d_name;
    if (name.size() < 6 || name.compare(name.size() - 5, 5, ".json") != 0) continue;
    std::string text;
    if (read_file((folder + "/" + name).c_str(), &text) != nullptr) continue;
    cJSON *j = cJSON_Parse(text.c_str());
    const cJSON *kind = cJSON_GetObjectItemCaseSensitive(j, "kind");
    const cJSON *chans = cJSON_GetObjectItemCaseSensitive(j, "channels");
    if (cJSON_IsString(kind) && cJSON_IsArray(chans)) {
      const cJSON *ch;
      cJSON_ArrayForEach(ch, chans) {
        const cJSON *c = cJSON_GetObjectItemCaseSensitive(ch, "channel");
        const int channel = cJSON_IsNumber(c) ? c->valueint : 0;
        add(&(*r)[label][kind->valuestring][channel], ch);
        add(&(*r)[label]["all"][channel], ch);
      }
      count++;
    }
    cJSON_Delete(j);
  }
  closedir(d);
  return count;
}

void print_kind(const results &r, const std::vector<std::string> &labels, const std::string &kind) {
  int channels = 0, scenes = 0;
  for (const auto &l : labels) {
    auto a = r.find(l);
    if (a == r.end()) continue;
    auto b = a->second.find(kind);
    if (b == a->second.end()) continue;
    for (const auto &c : b->second) {
      channels = std::max(channels, c.first + 1);
      scenes = std::max(scenes, c.second.scenes);
    }
  }
  if (channels == 0) return;
  printf("\n%s (%d scene%s)\n%-22s %6s", kind.c_str(), scenes, scenes == 1 ? "" : "s", "", "scenes");
  for (const char *h : kHeads) printf(" %8s ", h);
  printf("\n");
  for (int c = 0; c < channels; c++) {
    std::vector<const sums *> rows;
    bool measured[kFigures] = {};  // some runner has the figure on this kind and channel
    for (const auto &l : labels) {
      const sums *s = nullptr;
      auto a = r.find(l);
      if (a != r.end() && a->second.count(kind) && a->second.at(kind).count(c)) s = &a->second.at(kind).at(c);
      rows.push_back(s);
      for (int k = 0; k < kFigures; k++) measured[k] = measured[k] || (s != nullptr && s->n[k] > 0);
    }
    for (size_t i = 0; i < labels.size(); i++) {
      const std::string row = labels[i] + (channels > 1 ? " mic" + std::to_string(c) : "");
      const sums *s = rows[i];
      printf("  %-20s %6d", row.c_str(), s != nullptr ? s->scenes : 0);
      for (int k = 0; k < kFigures; k++) {
        // in "all" a figure of one kind is missing from the other kinds by design
        const bool partial = s != nullptr && s->n[k] < s->scenes && kind != "all";
        if (s != nullptr && s->n[k] > 0) printf(" %8.2f%c", s->sum[k] / s->n[k], partial ? '*' : ' ');
        else printf(" %8s ", measured[k] && s != nullptr ? "none" : "-");
      }
      printf("\n");
    }
  }
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 3) {
    fputs("usage: peers_table DIR LABEL...\n", stderr);
    return 2;
  }
  const std::string dir = argv[1];
  std::vector<std::string> labels(argv + 2, argv + argc);
  results r;
  int read = 0;
  for (const auto &l : labels) read += read_label(dir, l, &r);
  if (read == 0) {
    fprintf(stderr, "peers_table: no aecagc-eval results in %s\n", dir.c_str());
    return 1;
  }
  printf("Mean over the scenes of each kind of the scene's aecagc-eval figure: ERLE = median ERLE of the\n"
         "far-only windows, dB; near / dt = near-end loss alone / in double talk, dB;\n"
         "segSNR = segmental SNR against the clean near end, dB; chg 0-2 / chg 2-5 = ERLE 0-2 s / 2-5 s\n"
         "after the echo-path change, dB; conv s = seconds to 20 dB from cold. '*': the mean of the\n"
         "scenes that have the figure (the others never reached it); 'none': no scene has it, where\n"
         "another runner's have; '-': nothing to measure.\n");
  for (const char *k : kKinds) print_kind(r, labels, k);
  // kinds of a later corpus version that this table does not list by name
  std::map<std::string, bool> more;
  for (const auto &a : r)
    for (const auto &b : a.second) more[b.first] = true;
  for (const char *k : kKinds) more.erase(k);
  more.erase("all");
  for (const auto &k : more) print_kind(r, labels, k.first);
  print_kind(r, labels, "all");
  return 0;
}
