// A client that makes one status call on the socket it is given and reports the outcome
// by its exit status; the client-check tests copy it into bundles of their own making.
#include <chrono>

#include "zorv/platform/XpcConnection.hpp"

int main(int argc, char** argv) {
  using zorv::platform::XpcCallStatus;
  if (argc != 2) return 64;
  const zorv::platform::XpcConnection connection{std::filesystem::path(argv[1])};
  switch (connection.call("statusWithReply:", {}, std::chrono::seconds(20)).status) {
    case XpcCallStatus::replied:
      return 0;
    case XpcCallStatus::noConnection:
      return 10;
    case XpcCallStatus::closedWithoutReply:
      return 11;
    case XpcCallStatus::timedOut:
      return 12;
    case XpcCallStatus::invalidReply:
      return 13;
  }
  return 70;
}
