#include "zorv/platform/ApplicationBundles.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <filesystem>
#include <initializer_list>
#include <string_view>
#include <vector>

#include "zorv/record/Clocks.hpp"
#include "zorv/storage/FileSystem.hpp"
#include "zorv/storage/PropertyList.hpp"

namespace zorv::platform {
namespace {

// The whole content of a small regular file, or nothing. The daemon reads these as root
// from directories any user may fill, so anything but a plain file is refused before it
// is opened (opening a device can have effects of its own), and the open cannot wait on
// a FIFO swapped in meanwhile. `after` receives the file's status once it has been read,
// which tells whether it changed while it was being read.
std::optional<std::string> readSmallRegularFile(const std::filesystem::path& path,
                                                std::size_t limit, struct stat* after) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  try {
    return readRegularFile(path, limit, PosixFileSystem::instance(), after);
  } catch (const std::system_error&) {
    return std::nullopt;
  }
}

std::filesystem::path infoPlistOf(const std::filesystem::path& bundle) {
  return bundle / "Contents" / "Info.plist";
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

std::optional<std::string> bundleNameForExecutable(const std::string& executablePath) {
  const auto bundle = nearestBundle(executablePath);
  if (!bundle) return std::nullopt;
  const auto path = infoPlistOf(*bundle);
  // A planted giant is turned away by its size, not read up to the limit first.
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode) ||
      static_cast<std::uintmax_t>(info.st_size) > maximumInfoPlistBytes)
    return std::nullopt;
  struct stat after {};
  const auto bytes = readSmallRegularFile(path, maximumInfoPlistBytes, &after);
  return bytes ? bundleNameInInfoPlist(*bytes) : std::nullopt;
}

std::optional<std::string> bundleIdentifierForExecutable(const std::string& executablePath) {
  const auto bundle = nearestBundle(executablePath);
  if (!bundle) return std::nullopt;
  struct stat after {};
  const auto bytes = readSmallRegularFile(infoPlistOf(*bundle), maximumInfoPlistBytes, &after);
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

std::optional<std::string> ApplicationBundles::bundleIdentifier(
    const std::string& executablePath) const {
  if (const auto bundle = nearestBundle(executablePath))
    if (auto identifier = identifierInBundle(*bundle)) return identifier;
  return linuxApplicationBundleIdentifier(executablePath);
}

std::optional<std::string> ApplicationBundles::identifierInBundle(const std::string& bundle) const {
  // Read before the file's status, so that a change stamped after it is later than `now`.
  const double now = clocks_.wall().secondsSince1970();
  const auto path = infoPlistOf(bundle);
  struct stat before {};
  if (::stat(path.c_str(), &before) != 0 || !S_ISREG(before.st_mode) ||
      static_cast<std::uintmax_t>(before.st_size) > maximumInfoPlistBytes)
    return std::nullopt;
  const FileIdentity file = FileIdentity::of(before);
  if (auto answer = rememberedAnswer(file)) return *answer;

  ++reads_;
  struct stat after {};
  const auto bytes = readSmallRegularFile(path, maximumInfoPlistBytes, &after);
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
