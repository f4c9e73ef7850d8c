#pragma once

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "TemporaryDirectory.hpp"

namespace zorv::testing {

inline constexpr uid_t nobodyUid = 65534;

// Copies of the raw-frame client (ZORV_FRAME_CLIENT) that nobody may run, in a folder of
// their own: one in a copy of its bundle, which the daemon trusts (so that its connections
// get past the client check and hold places), and one outside any bundle, which the
// daemon refuses. Made by root, so the trusted copy is root's and closed to others.
class NobodysFrameClients {
 public:
  explicit NobodysFrameClients(const std::filesystem::path& client) {
    namespace fs = std::filesystem;
    const auto everyone = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                          fs::perms::others_read | fs::perms::others_exec;
    fs::permissions(folder_.path(), everyone);
    const fs::path bundle = client.parent_path().parent_path().parent_path();
    fs::copy(bundle, folder_.path() / bundle.filename(), fs::copy_options::recursive);
    trusted = folder_.path() / fs::relative(client, bundle.parent_path());
    untrusted = folder_.path() / "loose" / client.filename();
    fs::create_directories(untrusted.parent_path());
    fs::copy_file(client, untrusted);
    for (auto folder = trusted.parent_path(); folder != folder_.path();
         folder = folder.parent_path())
      fs::permissions(folder, everyone);
    fs::permissions(untrusted.parent_path(), everyone);
    for (const auto& program : {trusted, untrusted}) fs::permissions(program, everyone);
  }

  std::filesystem::path trusted, untrusted;

 private:
  TemporaryDirectory folder_;
};

// Starts `words` as nobody, its standard output in `out`, with room for `descriptors` open
// files; the child's pid, or -1. Forked, so the child makes only system calls before its
// exec.
inline pid_t spawnAsNobody(const std::vector<std::string>& words, const std::filesystem::path& out,
                           rlim_t descriptors = 1024) {
  std::vector<std::string> copy = words;
  std::vector<char*> argv;
  for (auto& word : copy) argv.push_back(word.data());
  argv.push_back(nullptr);
  const rlimit limit{descriptors, descriptors};
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0 || ::dup2(fd, 1) < 0 || ::setrlimit(RLIMIT_NOFILE, &limit) != 0 ||
      ::syscall(SYS_setgroups, 0, nullptr) != 0 ||
      ::syscall(SYS_setresgid, nobodyUid, nobodyUid, nobodyUid) != 0 ||
      ::syscall(SYS_setresuid, nobodyUid, nobodyUid, nobodyUid) != 0)
    ::_exit(126);
  ::execv(argv[0], argv.data());
  ::_exit(127);
}

}  // namespace zorv::testing
