// The main of every test program. ctest runs one suite per process; a suite whose every
// test skipped (no root, no browser, no namespace here) exits 77, which ctest reports as
// skipped, and its reasons stand in the output.
#include <gtest/gtest.h>

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  const int status = RUN_ALL_TESTS();
  const ::testing::UnitTest& unit = *::testing::UnitTest::GetInstance();
  if (status == 0 && unit.successful_test_count() == 0 && unit.skipped_test_count() > 0) return 77;
  return status;
}
