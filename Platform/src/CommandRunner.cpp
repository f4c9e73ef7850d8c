#include "zorv/platform/CommandRunner.hpp"

#include <unistd.h>

namespace zorv::platform {
namespace {

BoundedCommand::Result runBounded(const CommandInvocation& c) {
  return BoundedCommand::run(c.program, c.arguments, c.timeout, c.includingErrors, c.outputLimit);
}

}  // namespace

SystemCommandRunner::SystemCommandRunner() : SystemCommandRunner(Tools{}, runBounded) {}

SystemCommandRunner::SystemCommandRunner(Tools tools, Executor executor)
    : tools_(std::move(tools)), executor_(std::move(executor)) {}

BoundedCommand::Result SystemCommandRunner::run(const CommandInvocation& command) {
  const auto& args = command.arguments;
  if (command.program == "/usr/bin/dscacheutil" && args == std::vector<std::string>{"-flushcache"})
    return runIfInstalled(tools_.resolvectl, {"flush-caches"}, command);
  if (command.program == "/usr/bin/killall" &&
      args == std::vector<std::string>{"-HUP", "mDNSResponder"})
    return runIfInstalled(tools_.nscd, {"--invalidate=hosts"}, command);
  if (command.program == "/sbin/pfctl") return BoundedCommand::Result{0, {}, false};
  return executor_(command);
}

BoundedCommand::Result SystemCommandRunner::runIfInstalled(const std::string& tool,
                                                           std::vector<std::string> arguments,
                                                           const CommandInvocation& like) {
  if (::access(tool.c_str(), X_OK) != 0) return BoundedCommand::Result{-1, {}, false};
  CommandInvocation mapped = like;
  mapped.program = tool;
  mapped.arguments = std::move(arguments);
  return executor_(mapped);
}

}  // namespace zorv::platform
