// peers_table on tiny aecagc-eval results: the means per kind and channel, and the markers that
// tell a partial, a missing and an unmeasurable figure apart.
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>

#include <string>

#include "test_temp_dir.h"

namespace {

// One aecagc-eval --json result of the given channels ("{...}, {...}").
std::string result(const char *kind, const std::string &channels) {
  return std::string("{\"scene\": \"x\", \"kind\": \"") + kind + "\", \"channels\": [" + channels + "]}";
}

std::string run_table(const std::string &dir, const std::string &labels) {
  std::string out;
  FILE *p = popen((std::string(PEERS_TABLE) + " " + dir + " " + labels).c_str(), "r");
  char buf[4096];
  size_t n;
  while (p != nullptr && (n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  if (p != nullptr) pclose(p);
  return out;
}

// The line of the table that starts with row, inside the block of kind.
std::string row_of(const std::string &table, const std::string &kind, const std::string &row) {
  const size_t k = table.find("\n" + kind + " (");
  if (k == std::string::npos) return "";
  const size_t r = table.find("\n  " + row + " ", k);
  const size_t next = table.find("\n\n", k + 1);
  if (r == std::string::npos || (next != std::string::npos && r > next)) return "";
  return table.substr(r + 1, table.find('\n', r + 1) - r - 1);
}

// Verifies the means over a kind's scenes with null figures left out ('*' when only some scenes
// have one), 'none' where another runner has the figure and '-' where nobody does, one row per
// microphone, and a kind the table does not know by name still listed.
TEST(PeersTable, MeansAndMarkersPerKindAndChannel) {
  const std::string dir = test_temp_dir();
  for (const char *l : {"/ours", "/peer"}) ASSERT_EQ(mkdir((dir + l).c_str(), 0755), 0);
  const char *nulls = "\"near_loss_db\": null, \"double_loss_db\": null, \"segsnr_db\": null, \"change_2_5_db\": null";
  auto ch = [&](int c, const char *erle, const char *conv, const char *change) {
    return "{\"channel\": " + std::to_string(c) + ", \"erle_db\": " + erle + ", \"converge_s\": " + conv +
           ", \"change_0_2_db\": " + change + ", " + nulls + "}";
  };
  const std::string files[][2] = {
      {"ours/a", result("far-only", ch(0, "10", "null", "null") + ", " + ch(1, "30", "null", "null"))},
      {"ours/b", result("far-only", ch(0, "20", "3", "null") + ", " + ch(1, "40", "null", "null"))},
      {"peer/a", result("far-only", ch(0, "50", "1.5", "12") + ", " + ch(1, "60", "null", "null"))},
      {"peer/b", result("far-only", ch(0, "70", "2.5", "null") + ", " + ch(1, "80", "null", "null"))},
      {"peer/c", result("stereo-swap", ch(0, "5", "null", "null"))},
      {"peer/broken", "{\"kind\": "},
  };
  for (const auto &f : files) ASSERT_TRUE(test_write_file(dir + "/" + f[0] + ".json", f[1]));
  const std::string t = run_table(dir, "ours peer");
  EXPECT_EQ(row_of(t, "far-only", "ours mic0"),
            "  ours mic0                 2    15.00         -         -         -      none         -      3.00*") << t;
  EXPECT_EQ(row_of(t, "far-only", "peer mic0"),
            "  peer mic0                 2    60.00         -         -         -     12.00*        -      2.00 ") << t;
  EXPECT_EQ(row_of(t, "far-only", "ours mic1"),
            "  ours mic1                 2    35.00         -         -         -         -         -         - ") << t;
  EXPECT_NE(row_of(t, "stereo-swap", "peer").find("     5.00 "), std::string::npos) << t;
  // "all" marks no partial figure: a figure of one kind is missing from the others by design
  EXPECT_EQ(row_of(t, "all", "peer mic0"),
            "  peer mic0                 3    41.67         -         -         -     12.00         -      2.00 ") << t;
}

// Verifies that a folder without results is reported instead of printing an empty table.
TEST(PeersTable, RefusesAFolderWithoutResults) {
  const std::string dir = test_temp_dir();
  EXPECT_EQ(run_table(dir, "ours").find("ERLE"), std::string::npos);
  EXPECT_NE(system((std::string(PEERS_TABLE) + " " + dir + " ours 2>/dev/null").c_str()), 0);
}

}  // namespace
