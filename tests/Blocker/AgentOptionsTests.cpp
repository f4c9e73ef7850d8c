/*
 * Runs AgentOptions::parse over a table of command lines and checks whether each is taken and
 * which settings come out. Placeholder arguments become real paths in a fresh temporary directory
 * just before the call, because the table is built before any such directory exists. A refused row
 * ends once an error message is seen; an accepted one goes on to compare the root, the API address
 * and the CA file.
 */
#include "zorv/blocker/AgentOptions.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "CaseNames.hpp"
#include "TemporaryDirectory.hpp"
#include "zorv/sync/SyncRecords.hpp"

namespace zorv {
namespace {

using testing::TemporaryDirectory;

// "DIR" in an argument stands for a fresh directory, "FILE" for a regular file in it.
struct OptionsCase {
  std::string name;
  std::vector<std::string> arguments;
  // These defaults describe a refusal with nothing set, so a row stops at its last differing
  // field: `true, true` is an accepted line with a root, no API address and no CA file.
  bool accepted = false;
  // Stays false for the accepted "/tmp/..", whose root resolves to slash and is therefore reported
  // as absent.
  bool hasRoot = false;
  std::optional<std::string> apiBase;
  bool hasCaFile = false;
};

class AgentOptionsTable : public ::testing::TestWithParam<OptionsCase> {};

TEST_P(AgentOptionsTable, TakesOrRefusesTheCommandLine) {
  const OptionsCase& c = GetParam();
  TemporaryDirectory dir;
  // Must exist before parsing. The accepted "FILE" row shows that text which is no certificate is
  // still taken.
  std::ofstream(dir / "ca.pem") << "not checked here\n";
  std::vector<std::string> arguments;
  for (std::string argument : c.arguments) {
    if (argument == "DIR") argument = dir.path().string();
    if (argument == "FILE") argument = (dir / "ca.pem").string();
    arguments.push_back(argument);
  }
  // The base address belongs to the whole process, so it is read before and after to show that
  // parse only hands the address back.
  const std::string baseBefore = ZorvAPIHost::base();
  std::string error;
  const auto options = AgentOptions::parse(arguments, error);
  EXPECT_EQ(ZorvAPIHost::base(), baseBefore) << "parsing changed the process's API address";
  ASSERT_EQ(options.has_value(), c.accepted) << error;
  if (!options) {
    EXPECT_FALSE(error.empty());
    return;
  }
  EXPECT_EQ(options->root.has_value(), c.hasRoot);
  if (c.hasRoot) {
    EXPECT_EQ(*options->root, dir.path());
  }
  // Compares optionals, so an absent address must be absent too, and a given one must keep its
  // exact text, trailing slash included.
  EXPECT_EQ(options->apiBase, c.apiBase);
  EXPECT_EQ(options->caFile.has_value(), c.hasCaFile);
}

INSTANTIATE_TEST_SUITE_P(
    Table, AgentOptionsTable,
    ::testing::Values(
        OptionsCase{"nothing is the machine's own installation", {}, true},
        OptionsCase{"a root directory", {"--root", "DIR"}, true, true},
        OptionsCase{"a root that resolves to slash is the machine", {"--root", "/tmp/.."}, true},
        OptionsCase{"a root that is no directory", {"--root", "FILE"}, false},
        OptionsCase{"a root that does not exist", {"--root", "/nonexistent/zorv"}, false},
        OptionsCase{"a loopback http server for tests",
                    {"--api-base", "http://127.0.0.1:8080/"},
                    true,
                    false,
                    "http://127.0.0.1:8080/"},
        OptionsCase{"an https server",
                    {"--api-base", "https://api.example.com/"},
                    true,
                    false,
                    "https://api.example.com/"},
        OptionsCase{"plain http off the machine is refused",
                    {"--api-base", "http://api.example.com/"},
                    false},
        OptionsCase{"a CA file", {"--ca-file", "FILE"}, true, false, std::nullopt, true},
        OptionsCase{"a CA file that is a directory", {"--ca-file", "DIR"}, false},
        OptionsCase{"all three",
                    {"--root", "DIR", "--api-base", "http://[::1]:9/", "--ca-file", "FILE"},
                    true,
                    true,
                    "http://[::1]:9/",
                    true},
        OptionsCase{"an option without its value", {"--root"}, false},
        OptionsCase{"an unknown option", {"--verbose", "1"}, false}),
    CaseNames::byName);

}  // namespace
}  // namespace zorv
