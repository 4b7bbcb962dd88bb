// test_archives.h: resource archives for the pipeline, engine, handle and JVM tests and the
// pipeline benchmark, written with the test archive writer into a directory the caller gives
// (a test_temp_dir()).
// The echo canceller's archive holds only its configuration text; the gain controller's holds
// its text and the detector's eight weight entries, sized for the given feature width.
#pragma once
#include <stdint.h>

#include <string>

// "<dir>/<name>" with the entry "./aec.cfg.r" = cfg; the path, or "" when it cannot be written.
std::string write_aec_archive(const std::string &dir, const std::string &name, const std::string &cfg);

// "<dir>/<name>" with "./agc.cfg.r" = cfg and the weight entries for feature width D (16 mel
// bands x 7 stacked frames by default). seed 0 writes all-zero weights, any other seed
// uniform values in [-0.5, 0.5) from a fixed generator.
std::string write_agc_archive(const std::string &dir, const std::string &name, const std::string &cfg,
                              int featureWidth = 112, uint32_t seed = 0);
