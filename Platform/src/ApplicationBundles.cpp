#include "zorv/platform/ApplicationBundles.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <filesystem>
#include <initializer_list>
#include <string_view>
#include <vector>

#include "zorv/platform/ClientCheck.hpp"
#include "zorv/record/Clocks.hpp"
#include "zorv/storage/FileSystem.hpp"
#include "zorv/storage/PropertyList.hpp"

namespace zorv::platform {
namespace {

// Whether `reader` may search a folder (`owner`, `group`, `others`: the execute bits) or
// read a file (the read bits) by its mode. For a file or folder of someone else's both
// the group's and the others' bit must allow it: whether the reader is in its group is
// not known here, and the answer must hold either way.
bool allows(const struct stat& info, uid_t reader, mode_t owner, mode_t group, mode_t others) {
  if (reader == 0) return true;
  if (info.st_uid == reader) return (info.st_mode & owner) != 0;
  return (info.st_mode & group) != 0 && (info.st_mode & others) != 0;
}

// The folder at an absolute path, reached from "/" one piece at a time without following
// a link at any step and only through folders `reader` may search, itself included.
// /proc names a process's executable by a path without links, so a link on the way is
// one put there since (a user's folder renamed and a link left in its place), and it
// could lead into folders the user could never enter. A path has fewer pieces than
// PATH_MAX bytes, which bounds the walk.
UniqueFd openFolderAs(std::string_view path, uid_t reader) {
  if (path.empty() || path.front() != '/' || path.size() >= PATH_MAX) return {};
  UniqueFd folder(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  std::size_t at = 0;
  for (;;) {
    struct stat info {};
    if (!folder || ::fstat(folder.get(), &info) != 0 || !S_ISDIR(info.st_mode) ||
        !allows(info, reader, S_IXUSR, S_IXGRP, S_IXOTH))
      return {};
    while (at < path.size() && path[at] == '/') ++at;
    if (at == path.size()) return folder;
    const std::size_t end = std::min(path.find('/', at), path.size());
    const std::string piece(path.substr(at, end - at));
    if (piece == "." || piece == "..") return {};
    folder = UniqueFd(
        ::openat(folder.get(), piece.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    at = end;
  }
}

// The bundle's "Contents/Info.plist", opened only as the process's own user could open
// it, with its status in `info`. The daemon reads it as root for every user's processes,
// and what it then does (kill or spare) tells the user something of what the file
// holds; so no link is followed at any step, every folder must be one the user may
// search, and the file must be a regular one the user may read, no larger than the
// limit, and the user's own or root's: what a third user's file holds is that user's
// business whatever its mode says (an access list, which the mode does not show, may
// close it to this user; a hard link brings it into any bundle). Nothing else is ever
// opened: a FIFO, a device or a directory in its place is turned away by its status
// first, and the open neither follows a link nor waits.
UniqueFd openInfoPlistAs(const std::filesystem::path& bundle, uid_t reader, struct stat& info) {
  const UniqueFd contents = openFolderAs((bundle / "Contents").native(), reader);
  if (!contents) return {};
  struct stat listed {};
  if (::fstatat(contents.get(), "Info.plist", &listed, AT_SYMLINK_NOFOLLOW) != 0 ||
      !S_ISREG(listed.st_mode))
    return {};
  UniqueFd file(::openat(contents.get(), "Info.plist",
                         O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!file || ::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode) ||
      info.st_dev != listed.st_dev || info.st_ino != listed.st_ino ||
      static_cast<std::uintmax_t>(info.st_size) > maximumInfoPlistBytes ||
      (info.st_uid != reader && info.st_uid != 0) ||
      !allows(info, reader, S_IRUSR, S_IRGRP, S_IROTH))
    return {};
  return file;
}

// The whole content of an Info.plist opened above, up to the limit however it grows
// meanwhile; `after` receives its status once read, which tells whether it changed.
std::optional<std::string> readInfoPlist(const UniqueFd& file, const struct stat& info,
                                         struct stat* after) {
  std::string bytes(static_cast<std::size_t>(info.st_size) + 1, '\0');
  std::size_t used = 0;
  for (;;) {
    const ssize_t n = ::read(file.get(), bytes.data() + used, bytes.size() - used);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
    if (used > maximumInfoPlistBytes) return std::nullopt;
    if (used == bytes.size()) bytes.resize(std::min(bytes.size() * 2, maximumInfoPlistBytes + 1));
  }
  bytes.resize(used);
  if (after && ::fstat(file.get(), after) != 0) return std::nullopt;
  return bytes;
}

// The nearest of the path's first five ancestors whose extension is exactly "app".
std::optional<std::filesystem::path> nearestBundle(const std::string& executablePath) {
  std::string text = executablePath;
  // A trailing separator would otherwise count as a component of its own.
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  std::filesystem::path current(text);
  for (int removal = 0; removal < 5; ++removal) {
    if (!current.has_relative_path()) return std::nullopt;
    current = current.parent_path();
    if (current.extension() == ".app") return current;
  }
  return std::nullopt;
}

// The bytes of the Info.plist of the bundle that holds an executable, read as `reader`.
std::optional<std::string> infoPlistOfExecutable(const std::string& executablePath, uid_t reader) {
  const auto bundle = nearestBundle(executablePath);
  if (!bundle) return std::nullopt;
  struct stat info {};
  const UniqueFd file = openInfoPlistAs(*bundle, reader, info);
  if (!file) return std::nullopt;
  return readInfoPlist(file, info, nullptr);
}

struct LinuxBuild {
  // The executable path's last components, compared exactly.
  std::vector<std::string_view> tail;
  const char* bundleIdentifier;
};

const std::vector<LinuxBuild>& linuxBuilds() {
  static const char* const slack = "com.tinyspeck.slackmacgap";
  static const char* const discord = "com.hnc.Discord";
  static const char* const spotify = "com.spotify.client";
  static const char* const steam = "com.valvesoftware.steam";
  static const char* const telegram = "ru.keepcoder.Telegram";
  static const char* const whatsapp = "net.whatsapp.WhatsApp";
  static const char* const chromium = "org.chromium.Chromium";
  static const char* const chrome = "com.google.Chrome";
  static const char* const chromeBeta = "com.google.Chrome.beta";
  static const char* const brave = "com.brave.Browser";
  static const char* const edge = "com.microsoft.edgemac";
  static const char* const opera = "com.operasoftware.Opera";
  static const char* const vivaldi = "com.vivaldi.Vivaldi";
  static const std::vector<LinuxBuild> builds = {
      // /usr/lib/slack/slack from the package, and the same inside a snap or flatpak.
      {{"lib", "slack", "slack"}, slack},
      // /usr/share/discord/Discord, /opt/discord/Discord, the flatpak's /app/discord,
      // and the vendor's archive, which unpacks into Discord/.
      {{"discord", "Discord"}, discord},
      {{"Discord", "Discord"}, discord},
      // /usr/share/spotify/spotify (package, snap, flatpak) and /opt/spotify/spotify.
      {{"share", "spotify", "spotify"}, spotify},
      {{"opt", "spotify", "spotify"}, spotify},
      // The client Steam unpacks into its own directory, and the web view it runs.
      {{"ubuntu12_32", "steam"}, steam},
      {{"ubuntu12_64", "steamwebhelper"}, steam},
      // The distributions' and the snap's name, the flatpak's and the archive's.
      {{"telegram-desktop"}, telegram},
      {{"bin", "Telegram"}, telegram},
      {{"Telegram", "Telegram"}, telegram},
      // WhatsApp has no Linux build of its own; these clients serve the same site.
      {{"whatsapp-for-linux"}, whatsapp},
      {{"wasistlos"}, whatsapp},
      // The browsers: the real executable behind each package's launcher script, so that
      // the main process and its helpers (told apart by --type=) all carry the identifier.
      // Debian's and Arch's /usr/lib/chromium/chromium, Fedora's under lib64, the snap's.
      {{"lib", "chromium", "chromium"}, chromium},
      {{"lib64", "chromium-browser", "chromium-browser"}, chromium},
      {{"chromium-browser", "chrome"}, chromium},
      // The vendors' packages unpack under /opt; the snaps and flatpaks that repackage
      // them keep that layout below their own root.
      {{"google", "chrome", "chrome"}, chrome},
      {{"google", "chrome-beta", "chrome"}, chromeBeta},
      {{"brave.com", "brave", "brave"}, brave},
      {{"microsoft", "msedge", "msedge"}, edge},
      {{"opt", "vivaldi", "vivaldi-bin"}, vivaldi},
      // Opera's package installs into the multiarch library directory.
      {{"x86_64-linux-gnu", "opera", "opera"}, opera},
      {{"aarch64-linux-gnu", "opera", "opera"}, opera},
      {{"lib64", "opera", "opera"}, opera},
  };
  return builds;
}

// The text under `key` of an Info.plist's top dictionary.
std::optional<std::string> textInInfoPlist(std::string_view bytes, std::string_view key) {
  try {
    const PropertyList plist = PropertyList::parse(bytes);
    const auto* dictionary = plist.dictionary();
    if (!dictionary) return std::nullopt;
    const auto entry = dictionary->find(key);
    if (entry == dictionary->end() || !entry->second.string()) return std::nullopt;
    return *entry->second.string();
  } catch (const PropertyListError&) {
    return std::nullopt;
  }
}

}  // namespace

std::optional<std::string> bundleIdentifierInInfoPlist(std::string_view bytes) {
  return textInInfoPlist(bytes, "CFBundleIdentifier");
}

std::optional<std::string> bundleNameInInfoPlist(std::string_view bytes) {
  return textInInfoPlist(bytes, "CFBundleName");
}

bool liesInBundle(const std::string& executablePath) {
  return nearestBundle(executablePath).has_value();
}

std::optional<std::string> bundleNameForExecutable(const std::string& executablePath,
                                                   uid_t reader) {
  const auto bytes = infoPlistOfExecutable(executablePath, reader);
  return bytes ? bundleNameInInfoPlist(*bytes) : std::nullopt;
}

std::optional<std::string> bundleIdentifierForExecutable(const std::string& executablePath,
                                                         uid_t reader) {
  const auto bytes = infoPlistOfExecutable(executablePath, reader);
  return bytes ? bundleIdentifierInInfoPlist(*bytes) : std::nullopt;
}

std::optional<std::string> linuxApplicationBundleIdentifier(const std::string& executablePath) {
  std::string_view path = executablePath;
  // How /proc names an executable replaced on disk while it runs, as in an update.
  constexpr std::string_view deleted = " (deleted)";
  if (path.ends_with(deleted)) path.remove_suffix(deleted.size());

  // The last three components, last first.
  std::array<std::string_view, 3> last;
  std::size_t count = 0;
  while (count < last.size() && !path.empty()) {
    const std::size_t slash = path.rfind('/');
    const std::string_view component =
        slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (component.empty()) break;
    last[count++] = component;
    path = slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
  }

  for (const LinuxBuild& build : linuxBuilds()) {
    if (build.tail.size() > count) continue;
    bool match = true;
    for (std::size_t i = 0; i < build.tail.size() && match; ++i)
      match = build.tail[build.tail.size() - 1 - i] == last[i];
    if (match) return std::string(build.bundleIdentifier);
  }
  return std::nullopt;
}

ApplicationBundles::ApplicationBundles(const Clocks& clocks) : clocks_(clocks) {}

std::optional<std::string> ApplicationBundles::bundleIdentifier(const std::string& executablePath,
                                                                uid_t reader) const {
  if (const auto bundle = nearestBundle(executablePath))
    if (auto identifier = identifierInBundle(*bundle, reader)) return identifier;
  return linuxApplicationBundleIdentifier(executablePath);
}

std::optional<std::string> ApplicationBundles::identifierInBundle(const std::string& bundle,
                                                                  uid_t reader) const {
  // Read before the file's status, so that a change stamped after it is later than `now`.
  const double now = clocks_.wall().secondsSince1970();
  // Opened afresh on every call, whatever is remembered: whether this reader may have the
  // file is judged anew each time, and the answer remembered below depends only on the
  // file's content.
  struct stat before {};
  const UniqueFd opened = openInfoPlistAs(bundle, reader, before);
  if (!opened) return std::nullopt;
  const FileIdentity file = FileIdentity::of(before);
  if (auto answer = rememberedAnswer(file)) return *answer;

  ++reads_;
  struct stat after {};
  const auto bytes = readInfoPlist(opened, before, &after);
  auto answer = bytes ? bundleIdentifierInInfoPlist(*bytes) : std::nullopt;
  const double changed = static_cast<double>(before.st_ctim.tv_sec) +
                         static_cast<double>(before.st_ctim.tv_nsec) / 1e9;
  if (bytes && FileIdentity::of(after) == file && changed < now - settleSeconds)
    remember(file, answer);
  return answer;
}

std::optional<std::optional<std::string>> ApplicationBundles::rememberedAnswer(
    const FileIdentity& file) const {
  const std::lock_guard lock(mutex_);
  const auto entry = answers_.find(file);
  if (entry == answers_.end()) return std::nullopt;
  return entry->second;
}

void ApplicationBundles::remember(const FileIdentity& file,
                                  const std::optional<std::string>& answer) const {
  const std::lock_guard lock(mutex_);
  // Bundles come and go with the processes; starting afresh now and then is cheaper than
  // keeping ages, and bounds what a user who makes many bundles can make us hold.
  if (answers_.size() >= maximumRememberedAnswers) answers_.clear();
  answers_.insert_or_assign(file, answer);
}

}  // namespace zorv::platform
