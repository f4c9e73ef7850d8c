#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "zorv/helper/DaemonOptions.hpp"

namespace zorv {
namespace {

namespace fs = std::filesystem;

class DaemonOptionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "zorv-options-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir = fs::canonical(pattern);
    fs::create_directories(dir / "root");
    fs::create_directory_symlink("/", dir / "machine");
    fs::create_directory_symlink(dir / "root", dir / "alias");
  }
  void TearDown() override { fs::remove_all(dir); }

  std::optional<DaemonOptions> parse(const std::string& root) {
    error.clear();
    return DaemonOptions::parse({"--root", root}, error);
  }

  fs::path dir;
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
