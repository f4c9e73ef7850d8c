/*
 * Builds two shell scripts as text: one that installs the helper and filter programs with their
 * service definitions as root, and one that sets up the agent, its autostart entry and the browser
 * manifests for a user. Both start from a fixed template whose @NAME@ tokens are replaced one
 * after another. Nothing is run here; the caller gets the finished text, or an empty result when
 * an argument fails its checks. Those checks carry weight, because the values go into the shell
 * text without any escaping. A root folder prefixes the program paths and swaps the service
 * commands for ones that only write down what they were asked.
 */
#include "zorv/install/HelperInstallScript.hpp"

#include "zorv/install/LinuxInstallation.hpp"
#include "zorv/install/MainApplicationContract.hpp"

namespace zorv {
namespace {

// The search goes on after the inserted text, so a value that holds its own token cannot loop for
// ever. Other tokens inside a value stay for later calls to fill. The token must not be empty: it
// would match at every position and the loop would not end.
void replaceAll(std::string& text, std::string_view token, std::string_view value) {
  for (auto at = text.find(token); at != std::string::npos; at = text.find(token, at)) {
    text.replace(at, token.size(), value);
    at += value.size();
  }
}

// Inside a throwaway root the machine's service manager and firewall are never asked, and
// the filter is never started: it would take the machine's own packet queue, which no
// prefix confines, and keep a real filter from binding it. What the script would do is
// written down instead, one command a line.
constexpr std::string_view recordingCommands = R"SH(
# An installation inside a root: the machine's service manager, firewall and packet queue
# are not ours to change, so what would go to them is written down instead.
systemctl() {
  printf '%s\n' "systemctl $*" >>"$root/recorded-commands"
}
replace_filter() {
  # A filter an earlier install started from inside this root is ended all the same.
  stop_program "$filter"
  printf '%s\n' "$filter --load-rules" "$filter --root $root" >>"$root/recorded-commands"
}
started_directly="the daemon is started directly (the filter is not: it would take the machine's packet queue, so its start is recorded in $root/recorded-commands)"
started="the daemon was started directly"
)SH";

// The commands for a real machine. The functions call pids_of, stop_program and log_of, which the
// template defines further down; that works because the shell looks a function up when it is
// called, and replace_filter is called only at the end. Once its file has been replaced, a process
// still on the old one shows a /proc link that differs from the installed path, which is what
// reload_filter watches for: 50 tries, 0.1 s apart. Standing left of `&&`, its failure does not
// end the script under `set -e` but leads on to a fresh start.
constexpr std::string_view machineCommands = R"SH(
# A running filter is asked (SIGHUP) to run the new program in its own process: nothing
# ends, so nothing takes its rules away, and a loop that restarts it after an end sees
# none. True once each runs the installed file; one that ended instead, or still runs the
# replaced file after five seconds, leaves the filter to be started afresh.
reload_filter() {
  pids=$(pids_of "$filter")
  test -n "$pids" || return 1
  kill -HUP $pids 2>/dev/null || true
  tries=0
  while test "$tries" -lt 50; do
    moved=yes
    for pid in $pids; do
      exe=$(readlink "/proc/$pid/exe" 2>/dev/null) || return 1
      test "$exe" = "$filter" || moved=no
    done
    test "$moved" = no || return 0
    sleep 0.1
    tries=$((tries + 1))
  done
  return 1
}
replace_filter() {
  reload_filter && return 0
  stop_program "$filter"
  # Loading leaves rules already ours in place and replaces anything else a killed filter
  # left.
  "$filter" --load-rules || fail "the content filter's rules could not be loaded, so the filter was not started"
  filter_log=$(log_of "$root@FILTER_LOG@")
  setsid "$filter" </dev/null >>"$filter_log" 2>&1 &
}
started_directly="the daemon and the filter are started directly"
started="the daemon and the filter were started directly"
)SH";

// Every path is a fixed text below the first lines; nothing read at run time reaches a
// command line but the paths of the processes it stops, compared and never executed.
constexpr std::string_view helperScript = R"SH(#!/bin/sh
set -eu
export PATH=/usr/bin:/bin:/usr/sbin:/sbin
umask 077

root='@ROOT@'
app="$root@APP@"
tools="$root/Library/PrivilegedHelperTools"
helper="$root@HELPER@"
filter="$root@FILTER@"
plist="$root/Library/LaunchDaemons/@LABEL@.plist"
units="$root/etc/systemd/system"
daemon_unit="$root@DAEMON_UNIT@"
filter_unit="$root@FILTER_UNIT@"
stage=
plist_stage=
daemon_unit_stage=
filter_unit_stage=

fail() {
  echo "zorv install: $*" >&2
  exit 1
}
@COMMANDS@
# Owner root and no write for group or others.
root_owned() {
  owner=$(stat -c %u "$1") || fail "cannot examine $1"
  test "$owner" -eq 0 || fail "$1 belongs to user $owner, not root; nothing was changed"
  mode=$(stat -c %a "$1") || fail "cannot examine $1"
  test $((0$mode & 022)) -eq 0 || fail "$1 can be written by others (mode $mode); nothing was changed"
}

# A directory root's writes go through: a real directory, owned by root and writable by
# nobody else; one that does not exist yet is made after every check has passed.
check_dir() {
  test ! -L "$1" || fail "$1 is a symbolic link; nothing was changed"
  if test -e "$1"; then
    test -d "$1" || fail "$1 is not a directory; nothing was changed"
    root_owned "$1"
  fi
}

# A file of the application bundle that is copied or run as root.
check_bundle_file() {
  test ! -L "$1" || fail "$1 is a symbolic link; nothing was changed"
  test -f "$1" || fail "$1 is missing or not a regular file; nothing was changed"
  root_owned "$1"
}

# A file about to be replaced: absent, or a file that is neither a link nor a directory.
check_target() {
  test ! -L "$1" || fail "$1 is a symbolic link; nothing was changed"
  test ! -d "$1" || fail "$1 is a directory; nothing was changed"
}

dirs="${root:-/} $root/Library $root/Library/LaunchDaemons $tools $root/etc $root/etc/systemd $units"
for dir in $dirs; do
  check_dir "$dir"
done

for dir in "$root/Applications" "$app" "$app/Contents" "$app/Contents/MacOS"; do
  test ! -L "$dir" || fail "$dir is a symbolic link; nothing was changed"
  test -d "$dir" || fail "$dir is not an installed application bundle; nothing was changed"
  root_owned "$dir"
done
for file in "$app/Contents/Info.plist" "$app/@HELPER_SOURCE@" "$app/@FILTER_SOURCE@"; do
  check_bundle_file "$file"
done

for file in "$helper" "$filter" "$plist" "$daemon_unit" "$filter_unit"; do
  check_target "$file"
done

for dir in $dirs; do
  test -d "$dir" || mkdir -m 755 "$dir"
done

upgrade=no
if test -e "$helper" || test -e "$filter"; then
  upgrade=yes
fi

cleanup() {
  for staged in "$stage" "$plist_stage" "$daemon_unit_stage" "$filter_unit_stage"; do
    if test -n "$staged"; then rm -rf -- "$staged"; fi
  done
}
trap cleanup EXIT
stage=$(mktemp -d "$tools/.zorv-install.XXXXXX")
plist_stage=$(mktemp "$root/Library/LaunchDaemons/.zorv-install.XXXXXX")
daemon_unit_stage=$(mktemp "$units/.zorv-install.XXXXXX")
filter_unit_stage=$(mktemp "$units/.zorv-install.XXXXXX")

cp "$app/@HELPER_SOURCE@" "$stage/helper"
cp "$app/@FILTER_SOURCE@" "$stage/filter"
for program in "$stage/helper" "$stage/filter"; do
  chown 0:0 "$program"
  chmod 755 "$program"
done

cat >"$plist_stage" <<'PLIST'
<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
	<key>Label</key>
	<string>@LABEL@</string>
	<key>Program</key>
	<string>@HELPER@</string>
	<key>ZorvAppBundlePath</key>
	<string>@APP@</string>
	<key>MachServices</key>
	<dict>
		<key>@LABEL@</key>
		<true/>
	</dict>
	<key>KeepAlive</key>
	<true/>
	<key>RunAtLoad</key>
	<true/>
</dict>
</plist>
PLIST

cat >"$daemon_unit_stage" <<'UNIT'
[Unit]
Description=Zorv lockdown daemon (keeps a lockdown until its end)
After=local-fs.target
StartLimitIntervalSec=0

[Service]
# Started once its socket listens. Its state queue says it is alive every 10 s: a queue
# stuck for 30 s is ended and started again as after a death. No tick takes a second, but
# an uninstall's few commands may each wait their 2 s on a loaded machine.
Type=notify
NotifyAccess=main
WatchdogSec=30s
ExecStart=@HELPER@
# Nothing but a stop of the unit ends it for good: a kill brings it back a second later.
Restart=always
RestartSec=1
KillSignal=SIGTERM

[Install]
WantedBy=multi-user.target
UNIT

cat >"$filter_unit_stage" <<'UNIT'
[Unit]
Description=Zorv content filter (drops connections to blocked sites)
After=network-pre.target
StartLimitIntervalSec=0

[Service]
# Started once it is bound to its queue. Its packet loop says it is alive every 5/3 s,
# packets or none: a loop stuck for 5 s holds up every new connection, so it is ended
# (SIGABRT) and started again as after a death. A decision takes well under a second.
Type=notify
NotifyAccess=main
WatchdogSec=5s
ExecStartPre=@FILTER@ --load-rules
ExecStart=@FILTER@
# A reload runs the installed program afresh in the same process: the unit does not stop,
# so the rules stay throughout.
ExecReload=/bin/kill -HUP $MAINPID
# After a death (a watchdog's kill included) the rules stay for the restart, so
# connections stay tracked; after a stop they go.
ExecStopPost=@FILTER@ --remove-rules --keep-after-failure
# While it is away its rules let connections through unseen: back at once.
Restart=always
RestartSec=100ms

[Install]
WantedBy=multi-user.target
UNIT

for file in "$plist_stage" "$daemon_unit_stage" "$filter_unit_stage"; do
  chown 0:0 "$file"
  chmod 644 "$file"
done

mv -f "$stage/helper" "$helper"
mv -f "$stage/filter" "$filter"
mv -f "$plist_stage" "$plist"
plist_stage=
mv -f "$daemon_unit_stage" "$daemon_unit"
daemon_unit_stage=
mv -f "$filter_unit_stage" "$filter_unit"
filter_unit_stage=

@PROGRAMS@
# Ends the running copies of an installed program, the replaced ones included.
stop_program() {
  end_program "$1" || fail "a running $1 did not end"
}

# A log beside the system's own, where that folder is root's alone; else none.
log_of() {
  for dir in "$root/var" "$root/var/log"; do
    test ! -L "$dir" || { echo /dev/null; return; }
    test -d "$dir" || mkdir -m 755 "$dir" 2>/dev/null || { echo /dev/null; return; }
    test "$(stat -c %u "$dir")" -eq 0 || { echo /dev/null; return; }
    test $((0$(stat -c %a "$dir") & 022)) -eq 0 || { echo /dev/null; return; }
  done
  if test ! -L "$1" && test ! -d "$1"; then echo "$1"; else echo /dev/null; fi
}

if test -d "$root/run/systemd/system"; then
  systemctl daemon-reload
  systemctl enable --now @LABEL@.service @FILTER_LABEL@.service
  if test "$upgrade" = yes; then
    # A unit that was already running still runs the program that was replaced. The
    # daemon's lockdown lives in its record, so it is restarted; the filter is reloaded,
    # running the new program in its own process, so its unit never stops and its rules
    # are never taken away.
    systemctl try-restart @LABEL@.service
    systemctl try-reload-or-restart @FILTER_LABEL@.service
  fi
  echo "zorv install: installed; systemd keeps the daemon and the filter running"
else
  echo "zorv install: systemd is not running here, so $started_directly; nothing restarts them if they end, and nothing starts them after a reboot"
  stop_program "$helper"
  daemon_log=$(log_of "$root@DAEMON_LOG@")
  setsid "$helper"@ROOT_ARGUMENT@ </dev/null >>"$daemon_log" 2>&1 &
  replace_filter
  echo "zorv install: installed; $started"
fi
)SH";

// Both scripts find a program's processes by what /proc says they run: the installed
// path, or that path marked deleted once the file was replaced.
constexpr std::string_view runningPrograms =
    R"SH(# The processes running the program at $1, or a copy of it since replaced there; with
# $2 = deleted, only those.
pids_of() {
  for proc in /proc/[0-9]*; do
    exe=$(readlink "$proc/exe" 2>/dev/null) || continue
    if test "$exe" = "$1 (deleted)" || { test "${2:-}" != deleted && test "$exe" = "$1"; }; then
      echo "${proc#/proc/}"
    fi
  done
}

# SIGTERM to them, and up to five seconds for them to end; `found` tells whether any ran.
end_program() {
  pids=$(pids_of "$@")
  found=no
  test -n "$pids" || return 0
  found=yes
  kill $pids 2>/dev/null || true
  tries=0
  while test -n "$(pids_of "$@")"; do
    test "$tries" -lt 50 || return 1
    sleep 0.1
    tries=$((tries + 1))
  done
}
)SH";

// Letters, digits and `/ . _ -` have no special meaning to the shell, quoted or not. The scripts
// depend on this: a root goes into single quotes, into a command line without quotes, and into the
// `dirs` list, which is split at spaces. `@` is refused too, so a root cannot form a token that a
// later replacement would fill. An empty text passes; isPlainRoot turns it away by its length.
bool isPlainText(std::string_view text) {
  for (char c : text) {
    const bool allowed = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') ||
                         (c >= 'A' && c <= 'Z') || c == '/' || c == '.' || c == '_' || c == '-';
    if (!allowed) return false;
  }
  return true;
}

}  // namespace

// Accepts an absolute folder below `/`, such as "/tmp/image", with no slash at its end, because
// the templates append paths that bring their own. The length is tested first, since front() and
// back() need a text that is not empty.
bool HelperInstallScript::isPlainRoot(std::string_view root) {
  if (root.size() < 2 || root.front() != '/' || root.back() == '/' || !isPlainText(root))
    return false;
  std::size_t begin = 1;
  // Walks the pieces between slashes. "/a//b" gives "a" from position 1, then an empty piece at
  // position 3, and is refused. After the last piece `begin` is one past the size, which ends the
  // loop.
  while (begin <= root.size()) {
    auto end = root.find('/', begin);
    if (end == std::string_view::npos) end = root.size();
    const auto piece = root.substr(begin, end - begin);
    // A piece of two dots would lead back out of the folder.
    if (piece.empty() || piece == "." || piece == ".." || piece.front() == '-') return false;
    begin = end + 1;
  }
  return true;
}

// An empty root stands for the machine itself: no prefix, and the real commands.
std::optional<std::string> HelperInstallScript::make(std::string_view appPath) {
  return make(appPath, "");
}

std::optional<std::string> HelperInstallScript::make(std::string_view appPath,
                                                     std::string_view root) {
  // The argument is only compared; the text below is filled from the constant.
  if (appPath != MainApplicationContract::installedPath) return std::nullopt;
  if (!root.empty() && !isPlainRoot(root)) return std::nullopt;
  const bool inRoot = !root.empty();

  // The template runs every ownership, link and type check before its first mkdir, and its
  // messages promise that nothing was changed, so a new check belongs up there too. It then
  // prepares all files under temporary names, which an exit trap removes, and only afterwards
  // moves them into place. `upgrade` is read before those moves, as afterwards the programs would
  // always exist.
  std::string s(helperScript);
  // The blocks first: they hold tokens of their own.
  replaceAll(s, "@COMMANDS@", inRoot ? recordingCommands : machineCommands);
  replaceAll(s, "@PROGRAMS@", runningPrograms);
  // The value brings its own leading space because the token follows `"$helper"` directly. It
  // names the shell variable, which the script expands when it runs.
  replaceAll(s, "@ROOT_ARGUMENT@", inRoot ? " --root \"$root\"" : "");
  // The root stands in the text once, between single quotes; the rest of the script reads it
  // through `$root`.
  replaceAll(s, "@ROOT@", root);
  replaceAll(s, "@APP@", MainApplicationContract::installedPath);
  replaceAll(s, "@HELPER_SOURCE@", MainApplicationContract::helperExecutable);
  replaceAll(s, "@FILTER_SOURCE@", LinuxInstallation::filterExecutable);
  // The closing @ belongs to the token, so this does not touch @HELPER_SOURCE@.
  replaceAll(s, "@HELPER@", destination);
  replaceAll(s, "@FILTER@", LinuxInstallation::filterDestination);
  // systemctl gets the unit's name from this label, while the unit's file goes to the path in
  // daemonUnit, so the two constants must name the same unit. The filter's pair below is bound in
  // the same way.
  replaceAll(s, "@LABEL@", LinuxInstallation::daemonLabel);
  replaceAll(s, "@FILTER_LABEL@", LinuxInstallation::filterLabel);
  replaceAll(s, "@DAEMON_UNIT@", LinuxInstallation::daemonUnit);
  replaceAll(s, "@FILTER_UNIT@", LinuxInstallation::filterUnit);
  replaceAll(s, "@DAEMON_LOG@", LinuxInstallation::daemonLog);
  // This token comes in with machineCommands only; with a root there is nothing to replace.
  replaceAll(s, "@FILTER_LOG@", LinuxInstallation::filterLog);
  return s;
}

namespace {

// The shell finds a function before a program of the same name, so the template's systemctl calls
// need no change to be recorded. A recorded call succeeds if its line could be written, which
// keeps the script on the branch for a working service manager.
constexpr std::string_view userRecordingCommands = R"SH(
# An installation inside a root: the user's service manager is not asked, and a root
# with run/systemd/system stands for one that answers.
systemctl() {
  printf '%s\n' "systemctl $*" >>"$root/recorded-commands"
}
user_manager() {
  test -d "$root/run/systemd/system"
}
)SH";

// Here systemctl stays the real program. The socket must exist and the manager must answer; if
// either fails, the script does not end but falls back to the autostart entry, because the
// function is called as an `if` condition.
constexpr std::string_view userMachineCommands = R"SH(
# The user's own systemd runs where its private socket is; a chroot or a machine without
# it may still have a systemctl that answers.
user_manager() {
  test -S "${XDG_RUNTIME_DIR:-/run/user/$(id -u)}/systemd/private" &&
    systemctl --user show-environment >/dev/null 2>&1
}
)SH";

// Runs as the user and writes below $HOME, with a root as well as without. `put` makes its
// temporary file in the target's own folder, so the move is a rename and a reader finds either the
// old file or the whole new one; it then empties `tmp` so that the exit trap has nothing left to
// remove. `upgrade` must be read before the unit is written, or it would always be yes. The
// here-documents have quoted markers, so the shell expands nothing in them and each value has to
// be filled in beforehand.
constexpr std::string_view userScript = R"SH(#!/bin/sh
set -eu
export PATH=/usr/bin:/bin:/usr/sbin:/sbin
umask 022

root='@ROOT@'
agent="$root@APP@/@AGENT@"
tmp=

fail() {
  echo "zorv install: $*" >&2
  exit 1
}
@COMMANDS@
case "${HOME:-}" in
  /*) ;;
  *) fail "HOME is not an absolute path" ;;
esac
test -d "$HOME" || fail "$HOME is not a directory"
test -f "$agent" || fail "$agent is not installed"

trap 'if test -n "$tmp"; then rm -f -- "$tmp"; fi' EXIT
# Standard input into a file beside the target, renamed into place.
put() {
  dir=$(dirname "$1")
  mkdir -p "$dir"
  tmp=$(mktemp "$dir/.zorv-install.XXXXXX")
  cat >"$tmp"
  chmod 644 "$tmp"
  mv -f "$tmp" "$1"
  tmp=
}

# An agent still running from a replaced bundle is refused by the daemon's client check:
# the new one starts in its place.
restart_replaced_agent() {
  end_program "$agent" deleted || true
  test "$found" = yes || return 0
  setsid @AGENT_COMMAND@ </dev/null >/dev/null 2>&1 &
  echo "zorv install: your running agent was restarted on the new program"
}
@PROGRAMS@
upgrade=no
if test -e "$HOME@AGENT_UNIT@"; then
  upgrade=yes
fi

put "$HOME@AGENT_UNIT@" <<'UNIT'
[Unit]
Description=Zorv blocker agent (blocked applications, browser tabs, block page, sync)

[Service]
Type=simple
ExecStart=@AGENT_COMMAND@
# It ends with status 0 on SIGTERM within a second. Whatever ends it but a stop of the
# unit brings it back, a user's own kill included.
Restart=always
RestartSec=1
KillSignal=SIGTERM
TimeoutStopSec=5

[Install]
WantedBy=default.target
UNIT

put "$HOME@AUTOSTART@" <<'ENTRY'
[Desktop Entry]
Type=Application
Name=Zorv blocker
Comment=Keeps a Zorv lockdown in force on this desktop
Exec=@AUTOSTART_EXEC@
NoDisplay=true
X-systemd-skip=true
ENTRY

for manifest in "$HOME@CHROMIUM@" "$HOME@CHROME@"; do
  put "$manifest" <<'JSON'
{
  "name": "app.zorv.lockdown",
  "description": "Zorv lockdown state",
  "path": "@HOST@",
  "type": "stdio",
  "allowed_origins": [@ORIGINS@]
}
JSON
done

if user_manager && systemctl --user daemon-reload &&
  systemctl --user enable --now @AGENT_LABEL@.service; then
  if test "$upgrade" = yes; then
    systemctl --user try-restart @AGENT_LABEL@.service || true
  fi
  echo "zorv install: the agent runs under your service manager"
else
  echo "zorv install: no service manager of yours answers; the agent starts at your next login from its autostart entry"
  restart_replaced_agent
fi
)SH";

}  // namespace

// The form Chromium gives its extension ids: 32 letters from a to p. Such a text needs no escaping
// in JSON.
bool UserInstallScript::isExtensionId(std::string_view id) {
  if (id.size() != 32) return false;
  for (char c : id)
    if (c < 'a' || c > 'p') return false;
  return true;
}

std::optional<std::string> UserInstallScript::make(std::string_view appPath, std::string_view root,
                                                   std::string_view extensionIds) {
  if (appPath != MainApplicationContract::installedPath) return std::nullopt;
  if (!root.empty() && !HelperInstallScript::isPlainRoot(root)) return std::nullopt;
  const bool inRoot = !root.empty();

  // The inside of the manifests' JSON array: quoted entries joined by a comma and a space, while
  // the brackets stand in the template.
  std::string origins;
  std::size_t begin = 0;
  while (begin < extensionIds.size()) {
    auto end = extensionIds.find(' ', begin);
    if (end == std::string_view::npos) end = extensionIds.size();
    const auto id = extensionIds.substr(begin, end - begin);
    // Moved on before the checks, so that `continue` makes progress; doubled, leading and trailing
    // spaces are skipped this way.
    begin = end + 1;
    if (id.empty()) continue;
    // One malformed id refuses the whole script instead of being left out silently.
    if (!isExtensionId(id)) return std::nullopt;
    if (!origins.empty()) origins += ", ";
    origins += "\"chrome-extension://" + std::string(id) + "/\"";
  }
  // An empty or blank list ends here, as its manifests would admit no extension.
  if (origins.empty()) return std::nullopt;

  // Written out in full instead of through `$root`, because these paths end up in unit, desktop
  // and JSON files where no shell fills in the script's variables.
  const std::string app = std::string(root) + std::string(MainApplicationContract::installedPath);
  const std::string agent = app + "/" + std::string(LinuxInstallation::agentExecutable);
  const std::string agentCommand = inRoot ? agent + " --root " + std::string(root) : agent;
  // A desktop entry's Exec quotes with double quotes only; the text holds no character
  // that would need an escape inside them.
  const std::string autostartExec = inRoot ? "sh -c \"exec " + agentCommand + "\""
                                           : "sh -c \"systemctl --user --quiet is-enabled " +
                                                 std::string(LinuxInstallation::agentLabel) +
                                                 ".service || exec " + agentCommand + "\"";

  std::string s(userScript);
  replaceAll(s, "@COMMANDS@", inRoot ? userRecordingCommands : userMachineCommands);
  replaceAll(s, "@PROGRAMS@", runningPrograms);
  // The unit and the direct restart share this text, so the agent gets the same arguments either
  // way.
  replaceAll(s, "@AGENT_COMMAND@", agentCommand);
  replaceAll(s, "@AUTOSTART_EXEC@", autostartExec);
  // Both manifests get this path; Chromium on Linux expects an absolute one.
  replaceAll(s, "@HOST@", app + "/" + std::string(LinuxInstallation::hostExecutable));
  replaceAll(s, "@ORIGINS@", origins);
  replaceAll(s, "@ROOT@", root);
  replaceAll(s, "@APP@", MainApplicationContract::installedPath);
  replaceAll(s, "@AGENT@", LinuxInstallation::agentExecutable);
  replaceAll(s, "@AGENT_UNIT@", LinuxInstallation::agentUnit);
  // Must name the unit whose file goes to agentUnit, since systemctl is given the name alone.
  replaceAll(s, "@AGENT_LABEL@", LinuxInstallation::agentLabel);
  replaceAll(s, "@AUTOSTART@", LinuxInstallation::agentAutostart);
  replaceAll(s, "@CHROMIUM@", LinuxInstallation::chromiumManifest);
  replaceAll(s, "@CHROME@", LinuxInstallation::chromeManifest);
  return s;
}

}  // namespace zorv
