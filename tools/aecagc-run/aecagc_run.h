// aecagc-run/aecagc_run.h: the offline runner. Reads a recording (one file holding microphone and
// reference channels, or a microphone file and a reference file), drives the engine exactly as the
// JNI layer does (bytes of interleaved PCM through aec_agc_engine_feed, the two streams through the
// engine's sinks) and writes the aec and the voip stream as WAV files of the input's length, with
// an optional SVG plot of the envelopes. Nothing is resampled: a rate other than the archive's is an
// error. Samples keep their level: with archives set for 3-byte samples the file's full scale
// maps to the processors' 3-byte full scale 2^21 and back (24-bit WAV out, saturating), otherwise
// to 16 bits. The summary goes to out, a progress bar too when out is a terminal; a failure writes one
// line to err, leaves no output file behind and returns 1 (2 for a bad command line).
#pragma once
#include <stdio.h>

int aecagc_run(int argc, char **argv, FILE *out, FILE *err);
