/*
 * Turns a list of command line words into an options value, or into no value at all. The words are
 * read as pairs of a name and a value, and each known name hands its value to a helper that checks
 * it and stores it in the options being built. The first pair refused ends the parse, so a caller
 * never gets half a set.
 */
#include "zorv/blocker/AgentOptions.hpp"

#include <stdexcept>
#include <system_error>

#include "zorv/platform/RootPrefix.hpp"
#include "zorv/sync/SyncRecords.hpp"

namespace zorv {
namespace {

constexpr const char* usage = "usage: ZorvBlocker [--root DIR] [--api-base URL] [--ca-file PATH]";

bool takeRoot(const std::string& value, AgentOptions& options, std::string& error) {
  std::error_code failure;
  const auto root = std::filesystem::absolute(value, failure);
  if (failure || !std::filesystem::is_directory(root, failure)) {
    error = "--root needs an existing directory: " + value;
    return false;
  }
  const platform::RootPrefix prefix(root);
  // The machine's own root is kept as no root, which also undoes an earlier --root in the same
  // list.
  if (prefix.isMachineRoot())
    options.root.reset();
  else
    options.root = prefix.root();
  return true;
}

bool takeApiBase(const std::string& value, AgentOptions& options, std::string& error) {
  // Judged by the same rule that will take it, without touching the process's address yet.
  const std::string saved = ZorvAPIHost::base();
  try {
    ZorvAPIHost::setBase(value);
  } catch (const std::invalid_argument&) {
    error = "--api-base needs an https address, or http to this machine: " + value;
    return false;
  }
  // The trial call replaced the process-wide base, so the former one goes back; the accepted
  // address stays only in the options.
  ZorvAPIHost::setBase(saved);
  options.apiBase = value;
  return true;
}

bool takeCaFile(const std::string& value, AgentOptions& options, std::string& error) {
  std::error_code failure;
  if (!std::filesystem::is_regular_file(value, failure)) {
    error = "--ca-file needs a regular file: " + value;
    return false;
  }
  options.caFile = std::filesystem::absolute(value, failure);
  return !failure;
}

}  // namespace

std::optional<AgentOptions> AgentOptions::parse(const std::vector<std::string>& arguments,
                                                std::string& error) {
  AgentOptions options;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& name = arguments[i];
    // Checked before the name is looked at: in "--root DIR --api-base" the first pair is taken,
    // then i is 2 of 3 and the parse fails.
    if (i + 1 >= arguments.size()) {
      error = usage;
      return std::nullopt;
    }
    const std::string& value = arguments[++i];
    bool taken = false;
    if (name == "--root")
      taken = takeRoot(value, options, error);
    else if (name == "--api-base")
      taken = takeApiBase(value, options, error);
    else if (name == "--ca-file")
      taken = takeCaFile(value, options, error);
    else
      error = usage;
    if (!taken) return std::nullopt;
  }
  return options;
}

}  // namespace zorv
