#pragma once

#include <chrono>
#include <ostream>
#include <string>
#include <vector>

namespace zorv::zorvctl {

// Said after a connection the daemon closed without a reply: for zorvctl's own
// well-formed requests, that is the daemon refusing the client.
inline constexpr const char* refusedClientHint =
    "zorvctl: the daemon admits only clients inside an installed application bundle that "
    "the daemon's own user owns and nobody else can write; a copy of zorvctl anywhere else "
    "is refused";

// Exit statuses: 0 success, 1 the daemon answered with an error (its text goes to
// standard error), 2 no usable answer (no connection, refused, timed out) or bad usage.
inline constexpr int exitSuccess = 0;
inline constexpr int exitDaemonError = 1;
inline constexpr int exitNoAnswerOrUsage = 2;

// Runs one zorvctl command line (without the program name) and returns its exit status.
int run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
        std::chrono::milliseconds timeout = std::chrono::seconds(30));

}  // namespace zorv::zorvctl
