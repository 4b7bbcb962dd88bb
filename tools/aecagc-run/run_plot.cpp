// SVG envelope plot of the offline runner.
#include "run_plot.h"

#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "run_wav.h"

namespace {

const int kWidth = 1000;              // px of the plot area
const int kLeft = 70, kRight = 20;    // px margins for the axis labels
const int kPanel = 130, kGap = 30;    // px per panel and between panels
const int kTop = 50;
// The dB range every panel spans; the curves are clamped to it, and grid lines fall at -90, -60,
// -30 and 0.
const double kMinDb = -90.0, kMaxDb = 0.0;
const char *const kNames[RUN_SIGNALS] = {"microphone", "reference", "aec", "voip"};
const char *const kColours[RUN_SIGNALS] = {"#1f77b4", "#7f7f7f", "#2ca02c", "#d62728"};

// Text for SVG: the five XML special characters escaped.
std::string xml(const std::string &s) {
  // Each input character is looked at once and the result is never rescanned, so the ampersand of
  // an inserted entity is not escaped again.
  std::string o;
  for (char c : s) {
    switch (c) {
      case '<': o += "&lt;"; break;
      case '>': o += "&gt;"; break;
      case '&': o += "&amp;"; break;
      case '"': o += "&quot;"; break;
      case '\'': o += "&apos;"; break;
      default: o += c;
    }
  }
  return o;
}

}  // namespace

// Draws into a temporary file that is handed over to path only after every write and the close
// have succeeded. The length of the microphone envelope sets the time scale for all panels.
bool run_plot_svg(const std::string &path, const run_env env[RUN_SIGNALS], int fs, const run_summary &s,
                  const std::string &title, std::string *err) {
  std::string tmp;
  int fd;
  if (!run_temp_create(path, &tmp, &fd, err)) return false;
  FILE *f = fdopen(fd, "w");
  if (f == nullptr) {
    // A failed fdopen does not take over the descriptor, so it has to be closed here.
    close(fd);
    unlink(tmp.c_str());
    *err = "cannot write " + path;
    return false;
  }
  const size_t blocks = env[RUN_MIC].energy.size();
  // The 1 ms floor keeps xOf and the tick logarithm finite when the envelope is empty.
  const double seconds = std::max(1e-3, static_cast<double>(blocks * env[RUN_MIC].block) / fs);
  const int height = kTop + RUN_SIGNALS * (kPanel + kGap) + 20;
  const int W = kLeft + kWidth + kRight;
  auto xOf = [&](double t) { return kLeft + kWidth * t / seconds; };

  fprintf(f, "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%d\" height=\"%d\" font-family=\"sans-serif\" font-size=\"12\">\n",
          W, height);
  fprintf(f, "<rect width=\"%d\" height=\"%d\" fill=\"white\"/>\n", W, height);
  std::string head = title;
  if (s.echoMeasured) {
    char buf[96];
    snprintf(buf, sizeof buf, ", echo reduction %.1f dB while the far end talks", s.echoReductionDb);
    head += buf;
  }
  fprintf(f, "<text x=\"%d\" y=\"22\" font-size=\"15\">%s</text>\n", kLeft, xml(head).c_str());
  fprintf(f, "<text x=\"%d\" y=\"40\" fill=\"#b35900\">shaded: far-end activity</text>\n", kLeft);

  // far-end activity as runs of active blocks
  const std::vector<bool> active = run_far_end_active(env[RUN_REF]);
  const double blockSec = static_cast<double>(env[RUN_REF].block) / fs;
  for (int k = 0; k < RUN_SIGNALS; k++) {
    const int y0 = kTop + k * (kPanel + kGap);
    // No increment in the header, since both branches advance b. With blocks 1 and 2 active out of
    // 0 to 3, e stops at 3, the rectangle covers blocks 1 to 2 and the scan resumes at 3. SVG
    // paints in document order, so the shading must come before the grid and the curve.
    for (size_t b = 0; b < active.size();) {
      if (!active[b]) {
        b++;
        continue;
      }
      size_t e = b;
      while (e < active.size() && active[e]) e++;
      // At least half a pixel wide, so that a short burst in a long recording stays visible.
      fprintf(f, "<rect x=\"%.1f\" y=\"%d\" width=\"%.1f\" height=\"%d\" fill=\"#ffd9a8\"/>\n", xOf(b * blockSec), y0,
              std::max(0.5, xOf(e * blockSec) - xOf(b * blockSec)), kPanel);
      b = e;
    }
    // frame, dB grid every 30 dB, panel name
    fprintf(f, "<rect x=\"%d\" y=\"%d\" width=\"%d\" height=\"%d\" fill=\"none\" stroke=\"#444\"/>\n", kLeft, y0, kWidth,
            kPanel);
    for (double db = kMinDb; db <= kMaxDb; db += 30) {
      const double y = y0 + kPanel * (kMaxDb - db) / (kMaxDb - kMinDb);
      fprintf(f, "<line x1=\"%d\" y1=\"%.1f\" x2=\"%d\" y2=\"%.1f\" stroke=\"#ddd\"/>\n", kLeft, y, kLeft + kWidth, y);
      fprintf(f, "<text x=\"%d\" y=\"%.1f\" text-anchor=\"end\">%.0f dB</text>\n", kLeft - 6, y + 4, db);
    }
    fprintf(f, "<text x=\"%d\" y=\"%d\" fill=\"%s\">%s (%.1f dBFS rms)</text>\n", kLeft + 6, y0 + 14, kColours[k],
            kNames[k], s.levelDb[k]);
    // one point per pixel column at most: the loudest block of the column
    const run_env &e = env[k];
    const size_t n = e.energy.size();
    // The lower bound of 1 keeps the loop below advancing when there are fewer blocks than pixels.
    const size_t step = std::max<size_t>(1, n / kWidth);
    fprintf(f, "<polyline fill=\"none\" stroke=\"%s\" stroke-width=\"1\" points=\"", kColours[k]);
    for (size_t b = 0; b < n; b += step) {
      double db = kMinDb;
      for (size_t j = b; j < std::min(n, b + step); j++) db = std::max(db, run_env_db(e, j));
      db = std::min(kMaxDb, std::max(kMinDb, db));
      // The point sits in the middle of its group: b = 10 with step = 4 is drawn at 12 blocks.
      const double t = (b + 0.5 * step) * static_cast<double>(e.block) / fs;
      fprintf(f, "%.1f,%.1f ", xOf(t), y0 + kPanel * (kMaxDb - db) / (kMaxDb - kMinDb));
    }
    fprintf(f, "\"/>\n");
  }
  // time axis under the last panel, about ten labelled ticks
  const int yAxis = kTop + RUN_SIGNALS * (kPanel + kGap) - kGap + 16;
  // The step is the power of ten at or below a tenth of the length, times five if more than 50
  // such steps would fit: 30 s gives 1 s, 60 s gives 5 s, 200 s gives 10 s. The 0.1 s minimum
  // matches the labels, which are rounded to tenths.
  const double tick = std::max(0.1, std::pow(10.0, std::floor(std::log10(seconds / 10))) *
                                        (seconds / std::pow(10.0, std::floor(std::log10(seconds / 10))) > 50 ? 5 : 1));
  // The small slack keeps the last tick when repeated addition lands just above the end.
  for (double t = 0; t <= seconds + 1e-9; t += tick)
    fprintf(f, "<text x=\"%.1f\" y=\"%d\" text-anchor=\"middle\">%g s</text>\n", xOf(t), yAxis, std::round(t * 10) / 10);
  fprintf(f, "</svg>\n");
  // The error flag is sticky, so one check covers all the prints above, but it must be read before
  // fclose. The close flushes buffered data and can fail itself, hence the second test.
  const bool ok = ferror(f) == 0;
  if (fclose(f) != 0 || !ok) {
    unlink(tmp.c_str());
    *err = "cannot write " + path;
    return false;
  }
  return run_temp_commit(tmp, path, err);
}
