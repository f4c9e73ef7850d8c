#include "zorv/install/HelperInstallScript.hpp"

#include "zorv/install/MainApplicationContract.hpp"

namespace zorv {
namespace {

std::string str(std::string_view text) { return std::string(text); }

// Owner root and no write for group or others. The readings go through variables so
// that a failing stat ends the script (set -e) instead of reading as an empty value.
std::string rootOwnedChecks(std::string_view path, std::string_view indent) {
  const std::string p = str(path);
  const std::string i = str(indent);
  return i + "owner=$(stat -f %u " + p + ")\n" +  //
         i + "test \"$owner\" -eq 0\n" +          //
         i + "mode=$(stat -f %Lp " + p + ")\n" +  //
         i + "test $((0$mode & 022)) -eq 0\n";
}

}  // namespace

std::optional<std::string> HelperInstallScript::make(std::string_view appPath) {
  if (appPath != MainApplicationContract::installedPath) return std::nullopt;

  const std::string app = str(MainApplicationContract::installedPath);
  const std::string helper = str(destination);
  const std::string label = "app.zorv.lockdownd";
  const std::string daemonPlist = "/Library/LaunchDaemons/" + label + ".plist";
  const std::string requirement = "anchor apple generic and certificate leaf[subject.OU] = \"" +
                                  str(MainApplicationContract::signingTeamIdentifier) +
                                  "\" and identifier \"" +
                                  str(MainApplicationContract::helperSigningIdentifier) + "\"";

  std::string s;
  s += "#!/bin/sh\n";
  s += "set -eu\n";
  s += "export PATH=/usr/bin:/bin:/usr/sbin:/sbin\n";
  s += "umask 077\n";
  s += "\n";
  s += "for dir in /Library /Library/LaunchDaemons; do\n";
  s += "  test ! -L \"$dir\"\n";
  s += rootOwnedChecks("\"$dir\"", "  ");
  s += "done\n";
  s += "\n";
  s += "test ! -L /Library/PrivilegedHelperTools\n";
  s += "mkdir -p /Library/PrivilegedHelperTools\n";
  s += rootOwnedChecks("/Library/PrivilegedHelperTools", "");
  s += "\n";
  s += "for file in " + helper + " " + daemonPlist + "; do\n";
  s += "  test ! -L \"$file\"\n";
  s += "  test ! -d \"$file\"\n";
  s += "done\n";
  s += "\n";
  s += "stage=$(mktemp -d /Library/PrivilegedHelperTools/.zorv-install.XXXXXX)\n";
  s += "trap 'rm -rf \"$stage\"' EXIT\n";
  s += "\n";
  s += "cp " + app + "/" + str(MainApplicationContract::helperExecutable) + " \"$stage/helper\"\n";
  s += "codesign --verify --strict -R='" + requirement + "' \"$stage/helper\"\n";
  s += "chown root:wheel \"$stage/helper\"\n";
  s += "chmod 755 \"$stage/helper\"\n";
  s += "\n";
  s += "cat > \"$stage/daemon.plist\" <<'PLIST'\n";
  s += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  s += "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
       "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n";
  s += "<plist version=\"1.0\">\n";
  s += "<dict>\n";
  s += "\t<key>Label</key>\n";
  s += "\t<string>" + label + "</string>\n";
  s += "\t<key>Program</key>\n";
  s += "\t<string>" + helper + "</string>\n";
  s += "\t<key>ZorvAppBundlePath</key>\n";
  s += "\t<string>" + app + "</string>\n";
  s += "\t<key>MachServices</key>\n";
  s += "\t<dict>\n";
  s += "\t\t<key>" + label + "</key>\n";
  s += "\t\t<true/>\n";
  s += "\t</dict>\n";
  s += "\t<key>KeepAlive</key>\n";
  s += "\t<true/>\n";
  s += "\t<key>RunAtLoad</key>\n";
  s += "\t<true/>\n";
  s += "</dict>\n";
  s += "</plist>\n";
  s += "PLIST\n";
  s += "chown root:wheel \"$stage/daemon.plist\"\n";
  s += "chmod 644 \"$stage/daemon.plist\"\n";
  s += "plutil -lint \"$stage/daemon.plist\"\n";
  s += "\n";
  s += "mv -f \"$stage/helper\" " + helper + "\n";
  s += "mv -f \"$stage/daemon.plist\" " + daemonPlist + "\n";
  s += "\n";
  s += "launchctl bootout system/" + label + " 2>/dev/null || true\n";
  s += "launchctl bootstrap system " + daemonPlist + "\n";
  s += "launchctl kickstart -k system/" + label + "\n";
  return s;
}

}  // namespace zorv
