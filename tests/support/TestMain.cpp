// The main of every test program. ctest runs one suite per process; a suite whose every
// test skipped (no root, no browser, no namespace here) exits 77, which ctest reports as
// skipped, and its last line says why, for the summary `make test` prints at the end.
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>

#include "ChildEnvironment.hpp"

namespace {

// The reasons the skipped tests gave, each once, in the order of their names.
std::string skipReasons(const ::testing::UnitTest& unit) {
  std::set<std::string> reasons;
  for (int s = 0; s < unit.total_test_suite_count(); ++s) {
    const ::testing::TestSuite& suite = *unit.GetTestSuite(s);
    for (int t = 0; t < suite.total_test_count(); ++t) {
      const ::testing::TestResult& result = *suite.GetTestInfo(t)->result();
      if (!result.Skipped()) continue;
      for (int p = 0; p < result.total_part_count(); ++p) {
        const ::testing::TestPartResult& part = result.GetTestPartResult(p);
        if (part.skipped() && *part.message()) reasons.insert(part.message());
      }
    }
  }
  std::string joined;
  for (const std::string& reason : reasons) {
    std::string line = reason;
    for (char& c : line)
      if (c == '\n') c = ' ';
    joined += (joined.empty() ? "" : "; ") + line;
  }
  return joined.empty() ? "no reason given" : joined;
}

}  // namespace

int main(int argc, char** argv) {
  zorv::testing::forgetServiceManagerVariables();
  ::testing::InitGoogleTest(&argc, argv);
  const int status = RUN_ALL_TESTS();
  const ::testing::UnitTest& unit = *::testing::UnitTest::GetInstance();
  if (status == 0 && unit.successful_test_count() == 0 && unit.skipped_test_count() > 0) {
    std::printf("skipped: %s\n", skipReasons(unit).c_str());
    return 77;
  }
  return status;
}
