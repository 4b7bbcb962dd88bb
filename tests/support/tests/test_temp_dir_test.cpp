#include "test_temp_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>

// Verifies that each call makes a new directory, and that when none can be
// made the test process ends with status 1 instead of handing back a path under the root.
TEST(TestTempDir, MakesADirectoryOrEndsTheProcess) {
  std::string dir = test_temp_dir();
  struct stat st;
  ASSERT_EQ(stat(dir.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_NE(test_temp_dir(), dir);
  EXPECT_EXIT(
      {
        setenv("TMPDIR", (dir + "/no/such/folder").c_str(), 1);
        test_temp_dir();
        std::exit(0);
      },
      testing::ExitedWithCode(1), "test_temp_dir: cannot make ");
}
