// test_temp_dir.h: fresh temporary directories for test fixtures.
#pragma once
#include <string>

// A new, empty, uniquely named directory under $TMPDIR (or /tmp), removed with everything in
// it when the test process exits. Ends the test process with status 1 and a message on
// standard error if none can be made, so a caller never gets a path it did not ask for.
std::string test_temp_dir();

// Writes bytes to a file; false on failure.
bool test_write_file(const std::string &path, const std::string &bytes);

// Whole contents of a file; empty when it cannot be opened.
std::string test_read_file(const std::string &path);
