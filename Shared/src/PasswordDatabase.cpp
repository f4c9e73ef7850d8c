/*
 * Looks up a user by name or id through the reentrant system calls, which write the entry's
 * strings into a buffer supplied here. Both lookups share one loop that enlarges the buffer until
 * the entry fits or the limit is reached.
 */
#include "zorv/shared/PasswordDatabase.hpp"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

namespace zorv {
namespace {

std::size_t firstSize(const PasswordBufferSizes& sizes) {
  // sysconf answers -1 when it has no suggestion, and 4096 bytes are used then.
  if (sizes.first > 0) return sizes.first;
  const long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  return suggested > 0 ? static_cast<std::size_t>(suggested) : 4096;
}

// The strings are copied because the found pointers lead into the query's buffer, which is gone
// once the query returns.
PasswordEntry entryOf(const passwd& found) {
  return PasswordEntry{found.pw_uid, found.pw_gid,
                       found.pw_dir ? std::string(found.pw_dir) : std::string(),
                       found.pw_name ? std::string(found.pw_name) : std::string()};
}

// One reentrant query, asked again with a larger buffer while the entry does not fit.
template <class Query>
std::optional<PasswordEntry> queryPasswordDatabase(Query query, const PasswordBufferSizes& sizes) {
  std::vector<char> buffer(firstSize(sizes));
  for (;;) {
    passwd entry{};
    passwd* result = nullptr;
    const int error = query(&entry, buffer.data(), buffer.size(), &result);
    // From 4096 the sizes run 8192, 16384 and on, capped at the largest. ERANGE at the cap ends as
    // absent.
    if (error == ERANGE && buffer.size() < sizes.largest) {
      buffer.resize(std::min(buffer.size() * 2, sizes.largest));
      continue;
    }
    // A missing entry is reported as error 0 with a null result, so both are tested.
    if (error != 0 || !result) return std::nullopt;
    return entryOf(*result);
  }
}

}  // namespace

std::optional<PasswordEntry> lookUpPasswordEntry(const std::string& name,
                                                 PasswordBufferSizes sizes) {
  return queryPasswordDatabase(
      [&](passwd* entry, char* buffer, std::size_t size, passwd** result) {
        return ::getpwnam_r(name.c_str(), entry, buffer, size, result);
      },
      sizes);
}

std::optional<PasswordEntry> lookUpPasswordEntryById(std::uint32_t uid, PasswordBufferSizes sizes) {
  return queryPasswordDatabase(
      [&](passwd* entry, char* buffer, std::size_t size, passwd** result) {
        return ::getpwuid_r(uid, entry, buffer, size, result);
      },
      sizes);
}

}  // namespace zorv
