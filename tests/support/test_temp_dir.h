// test_temp_dir.h: fresh temporary directories for test fixtures.
#pragma once
#include <string>

// A new, empty, uniquely named directory under $TMPDIR (or /tmp), removed with everything in
// it when the test process exits. Aborts the test run (empty string) if none can be made.
std::string test_temp_dir();

// Writes bytes to a file; false on failure.
bool test_write_file(const std::string &path, const std::string &bytes);
