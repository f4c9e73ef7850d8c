/*
 * Turns the daemon's command line into its options, refusing the whole line at the first argument
 * it cannot accept, and picks the boot id file that the clocks read. An absent root means the
 * machine itself, for which main demands root rights.
 */
#include "zorv/helper/DaemonOptions.hpp"

#include <charconv>

#include "zorv/platform/RootPrefix.hpp"
#include "zorv/record/Clocks.hpp"

namespace zorv {

std::optional<DaemonOptions> DaemonOptions::parse(const std::vector<std::string>& arguments,
                                                  std::string& error) {
  DaemonOptions options;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    if (argument == "--root" && i + 1 < arguments.size()) {
      std::error_code failure;
      auto root = std::filesystem::absolute(arguments[++i], failure);
      if (failure || !std::filesystem::is_directory(root, failure)) {
        error = "--root needs an existing directory: " + arguments[i];
        return std::nullopt;
      }
      // A prefix that resolves to "/" is the machine, with all that asks of the caller.
      const platform::RootPrefix prefix(root);
      // Clearing the root also undoes an earlier --root, since the last one given wins.
      if (prefix.isMachineRoot())
        options.root.reset();
      else
        options.root = prefix.root();
    } else if (argument == "--self-cleanup-grace" && i + 1 < arguments.size()) {
      const std::string& text = arguments[++i];
      int seconds = 0;
      const auto [end, failure] = std::from_chars(text.data(), text.data() + text.size(), seconds);
      // Parsing stops at the first character that is not part of the number, so "90s" gives 90
      // with the end short of the text, and is refused. A number too large for an int comes back
      // as a failure.
      if (text.empty() || failure != std::errc() || end != text.data() + text.size() ||
          seconds < 1 || std::chrono::seconds(seconds) > longestSelfCleanupGrace) {
        error = "--self-cleanup-grace needs a whole number of seconds from 1 to " +
                std::to_string(longestSelfCleanupGrace.count()) + ": " + text;
        return std::nullopt;
      }
      options.selfCleanupGrace = std::chrono::seconds(seconds);
    } else {
      // An option given last, without its value, also ends up here.
      error = "usage: ZorvLockdownHelper [--root DIR] [--self-cleanup-grace SECONDS]";
      return std::nullopt;
    }
  }
  return options;
}

std::filesystem::path DaemonOptions::bootIdPath() const {
  const std::filesystem::path kernel = SystemClocks::defaultBootIdPath;
  if (!root) return kernel;
  // Joining an absolute path would discard the root, hence the relative form.
  const auto staged = *root / kernel.relative_path();
  std::error_code ignored;
  // A root without a boot id file of its own, or one that cannot be checked, uses the kernel's.
  return std::filesystem::exists(staged, ignored) ? staged : kernel;
}

}  // namespace zorv
