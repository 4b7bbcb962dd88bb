// agc/tests/agc_fixture.h: archives and configurations for the gain controller's tests. An
// archive holds "./agc.cfg.r" and the detector's eight weight entries; weights made here are
// all zero except the output biases, so the network's speech probability is the constant
// e^b1 / (e^b0 + e^b1) whatever the input.
#pragma once
#include <string>
#include <vector>

#include "agc/agc_cfg.h"
#include "rbin_writer.h"

// Little-endian bytes of the floats.
std::string agc_float_bytes(const std::vector<float> &v);

// The eight detector entries for input width D: zero weights, zero hidden biases, output
// biases (ob0, ob1), offset vector 0 and scale vector 1.
std::vector<rbin_entry> agc_weight_entries(int D, float ob0, float ob1);

// The eight detector entries holding values[0] .. values[7] in the order of agcVadWeights
// (W0, W1, W2, b0, b1, b2, offset, scale).
std::vector<rbin_entry> agc_weight_entries_of(const std::vector<std::vector<float>> &values);

// Writes an archive of the configuration text cfg plus entries into a fresh temporary
// directory and returns its path.
std::string agc_archive(const std::string &cfg, const std::vector<rbin_entry> &entries);

// Same with weights at the default width (D = 112) and constant speech probability prob.
std::string agc_archive_prob(const std::string &cfg, float prob);

// Record with defaults and binPath = path; a test adjusts it, then calls agcCfgDerive.
// Release with agc_cfg_free.
AgcCfg *agc_cfg_make(const std::string &path);
void agc_cfg_free(AgcCfg *cfg);
