#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "TemporaryDirectory.hpp"
#include "zorv/helper/DaemonOptions.hpp"

namespace zorv {
namespace {

namespace fs = std::filesystem;

class DaemonOptionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir / "root");
    fs::create_directory_symlink("/", dir / "machine");
    fs::create_directory_symlink(dir / "root", dir / "alias");
  }

  std::optional<DaemonOptions> parse(const std::string& root) {
    error.clear();
    return DaemonOptions::parse({"--root", root}, error);
  }

  testing::TemporaryDirectory temporary;
  const fs::path dir = temporary.path();
  std::string error;
};

TEST_F(DaemonOptionsTest, ARootThatResolvesToTheMachineIsTheMachine) {
  std::string climb = dir.string();
  for (const auto& part : dir.relative_path()) {
    (void)part;
    climb += "/..";
  }
  for (const std::string& root : {std::string("/"), std::string("//"), std::string("/tmp/.."),
                                  climb, (dir / "machine").string(), (dir / "machine/").string()}) {
    SCOPED_TRACE(root);
    const auto options = parse(root);
    ASSERT_TRUE(options) << error;
    EXPECT_FALSE(options->root);
  }
}

TEST_F(DaemonOptionsTest, AnyOtherRootIsTheDirectoryItResolvesTo) {
  for (const fs::path& root : {dir / "root", dir / "root/", dir / "alias", dir / "root/../root"}) {
    SCOPED_TRACE(root);
    const auto options = parse(root.string());
    ASSERT_TRUE(options) << error;
    EXPECT_EQ(options->root, dir / "root");
  }
}

}  // namespace
}  // namespace zorv
