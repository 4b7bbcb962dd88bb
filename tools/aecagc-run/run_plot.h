// aecagc-run/run_plot.h: an SVG picture of the runner's four level envelopes (microphone,
// reference, aec, voip) over time, one panel each on a -90 to 0 dBFS scale, with the blocks of
// far-end activity shaded in every panel. Written under a temporary name and renamed when
// complete. Returns false with a one-line reason in *err.
#pragma once
#include <string>

#include "run_stats.h"

bool run_plot_svg(const std::string &path, const run_env env[RUN_SIGNALS], int fs, const run_summary &s,
                  const std::string &title, std::string *err);
