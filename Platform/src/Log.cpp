#include "zorv/platform/Log.hpp"

#include <cstdio>

namespace zorv::platform {

void StandardErrorLog::line(std::string_view text) {
  std::lock_guard lock(mutex_);
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
}

}  // namespace zorv::platform
