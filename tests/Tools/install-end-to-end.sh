#!/usr/bin/env bash
# The installation end to end, as a user would have it after `make install` on a machine
# without systemd, in namespaces of this test's own (its network: the filter's queue, its
# rules and the agent's port are its alone; its processes: whatever is left dies with it).
#
#   install-end-to-end.sh BIN_DIR SOURCE_DIR [root|machine|headless]
#
# root:     `make install ROOT=DIR` into a throwaway root, the programs run with --root;
#           a zorvctl of someone else's already lies in DIR/usr/local/bin.
# machine:  `make install` itself, onto the machine's own paths, inside a private mount
#           namespace where the machine's file system is the lower layer of an overlay and
#           every write lands in a temporary upper layer. logind does not run there, so a
#           stand-in loginctl says root sits at seat0.
# headless: as machine, but nobody sits at seat0 (a server, a machine reached by ssh, a
#           container): an ordinary user of the overlay's own ran `sudo make install`,
#           and both the uninstall and the self-cleanup after the bundle is deleted must
#           take that user's files with the machine's. The self-cleanup runs on the
#           daemon's own clock: the daemon is started again with a grace of seconds.
# Exits 77 (skipped) where it cannot run: not root, or no namespace or overlay to be had.
set -euo pipefail
# What a service manager hands the processes it starts reaches none that this test starts:
# the installed programs would tell the manager of the test run that they are ready.
unset NOTIFY_SOCKET WATCHDOG_USEC WATCHDOG_PID LISTEN_FDS LISTEN_PID LISTEN_FDNAMES INVOCATION_ID \
  JOURNAL_STREAM
bin=$(cd "$1" && pwd)
source_dir=$(cd "$2" && pwd)
mode=${3:-root}
[[ $mode == root || $mode == machine || $mode == headless ]] ||
  { echo "usage: $0 BIN_DIR SOURCE_DIR [root|machine|headless]"; exit 2; }
# The ordinary user of the headless mode, made inside the overlay only.
test_user=zorv-e2e
test_uid=4321
self="$source_dir/tests/Tools/install-end-to-end.sh"

if [[ $(id -u) -ne 0 ]]; then
  echo "skipped: the installation is root's"
  exit 77
fi
# What this test makes in the machine's /tmp carries the pid and start time of the process
# that runs it from there to the end (this one, which execs unshare): a run killed part-way
# cannot remove its folders, so the next removes those whose run no longer goes on. Runs of
# others go on at the same time and keep theirs.
tag_of() {
  local pid=$1 stat
  stat=$(cat "/proc/$pid/stat" 2>/dev/null) || return 1
  # shellcheck disable=SC2086
  set -- ${stat##*) }
  [[ $1 != Z ]] || return 1
  echo "$pid-${20}"
}
remove_folders_of_ended_runs() {
  local folder tag
  [[ -r /proc/$$/stat ]] || return 0
  for folder in /tmp/zorv-install-overlay.* /tmp/zorv-install-test.* /tmp/zorv-install-work.*; do
    tag=${folder#/tmp/zorv-install-*.}
    tag=${tag%%.*}
    [[ $tag =~ ^[0-9]+-[0-9]+$ && $(tag_of "${tag%%-*}") != "$tag" ]] || continue
    rm -rf -- "$folder"
  done
}
tag=${ZORV_INSTALL_TEST_TAG:-run}
case ${ZORV_INSTALL_TEST_STAGE:-} in
  '')
    remove_folders_of_ended_runs
    tag=$(tag_of $$)
    export ZORV_INSTALL_TEST_TAG=$tag
    if [[ $mode == root ]]; then
      unshare --net --pid --fork --mount-proc true 2>/dev/null || { echo "skipped: no namespaces"; exit 77; }
      exec unshare --net --pid --fork --mount-proc env ZORV_INSTALL_TEST_STAGE=run bash "$self" "$@"
    fi
    unshare --mount --net --pid --fork true 2>/dev/null || { echo "skipped: no namespaces"; exit 77; }
    exec unshare --mount --net --pid --fork --propagation private \
      env ZORV_INSTALL_TEST_STAGE=overlay bash "$self" "$@"
    ;;
  overlay)
    mount -t proc proc /proc
    layers=$(mktemp -d "/tmp/zorv-install-overlay.$tag.XXXXXX")
    # Its mounts are this namespace's alone; the folder beneath them is the machine's.
    trap 'umount -R -l "$layers" 2>/dev/null; rmdir -- "$layers"' EXIT
    mount -t tmpfs tmpfs "$layers"
    mkdir "$layers/upper" "$layers/work" "$layers/merged"
    if ! mount -t overlay overlay -o "lowerdir=/,upperdir=$layers/upper,workdir=$layers/work" \
      "$layers/merged" 2>/dev/null; then
      echo "skipped: no overlay of / to be had"
      exit 77
    fi
    merged=$layers/merged
    mount --rbind /dev "$merged/dev"
    mount -t proc proc "$merged/proc"
    mount -t tmpfs tmpfs "$merged/tmp"
    mkdir -p "$merged/opt/zorv-install-test/src/tools" "$merged/opt/zorv-install-test/src/tests/Tools"
    cp -a "$bin" "$merged/opt/zorv-install-test/bin"
    cp "$source_dir/tools/install.sh" "$source_dir/tools/filter-restart-loop.sh" \
      "$merged/opt/zorv-install-test/src/tools/"
    cp "$self" "$merged/opt/zorv-install-test/src/tests/Tools/"
    touch "$merged/opt/zorv-install-test/in-overlay"
    if [[ $mode == headless ]]; then
      cat >"$merged/usr/bin/loginctl" <<'SH'
#!/bin/sh
# The test's stand-in for logind: seat0 has no active session, nobody sits there.
case "$*" in
  "show-seat seat0 -p ActiveSession --value") echo ;;
  *) exit 1 ;;
esac
SH
      # The user who installs, in the overlay's own password database.
      echo "$test_user:x:$test_uid:$test_uid::/home/$test_user:/bin/sh" >>"$merged/etc/passwd"
      echo "$test_user:x:$test_uid:" >>"$merged/etc/group"
      mkdir -p "$merged/home/$test_user"
      chown "$test_uid:$test_uid" "$merged/home/$test_user"
    else
      cat >"$merged/usr/bin/loginctl" <<'SH'
#!/bin/sh
# The test's stand-in for logind: root sits at seat0, in session c1.
case "$*" in
  "show-seat seat0 -p ActiveSession --value") echo c1 ;;
  "show-session c1 -p User --value") echo 0 ;;
  "show-session c1 -p Name -p User -p Class") printf 'Name=root\nUser=0\nClass=user\n' ;;
  *) exit 1 ;;
esac
SH
    fi
    chmod 755 "$merged/usr/bin/loginctl"
    # An empty folder on the way to root's files of ours, there before: it stays.
    kept=none kept_parent=none
    if [[ $mode == machine ]]; then
      kept="root/Library/Saved Application State" kept_parent=root/Library
      mkdir -p "$merged/$kept"
    fi
    cp /etc/hosts "$layers/hosts.before"
    status=0
    chroot "$merged" env ZORV_INSTALL_TEST_STAGE=run bash /opt/zorv-install-test/src/tests/Tools/install-end-to-end.sh \
      /opt/zorv-install-test/bin /opt/zorv-install-test/src "$mode" || status=$?
    ((status == 0)) || exit "$status"
    # Everything the run wrote lies in the upper layer: of our files, nothing may be left.
    # Not ours: iptables' lock, which lands here wherever /run is a mount of its own (the
    # overlay holds only the root file system), and the whiteouts (character devices) that
    # record the removal of what was on the machine before the test, a folder of ours left
    # by an earlier installation among them.
    left=$(cd "$layers/upper" && find . ! -type d ! -type c ! -path './opt/zorv-install-test/*' \
      ! -path ./usr/bin/loginctl ! -path ./etc/hosts ! -path './root/.bash_history' \
      ! -path ./etc/passwd ! -path ./etc/group \
      ! -path ./run/xtables.lock | sort)
    [[ -z $left ]] || { echo "FAILED: left on the machine's paths: $left"; exit 1; }
    # Folders too, after the uninstall and after the self-cleanup alike: one in the upper
    # layer that the lower one lacks was made by the run, and must be gone, but the test's
    # own (the headless user's home among them); the one made before the run stays.
    left=$(cd "$layers/upper" && find . -mindepth 1 -type d ! -path './opt/zorv-install-test*' \
      ! -path "./home/$test_user" ! -path "./$kept_parent" ! -path "./$kept" |
      while IFS= read -r d; do
      [[ -e /${d#./} ]] || echo "$d"
    done | sort)
    [[ -z $left ]] || { echo "FAILED: folders left on the machine's paths: $left"; exit 1; }
    if [[ $mode == machine && ! -d $merged/$kept ]]; then
      echo "FAILED: the uninstall removed /$kept, there before"
      exit 1
    fi
    cmp -s "$merged/etc/hosts" "$layers/hosts.before" || { echo "FAILED: /etc/hosts differs"; exit 1; }
    echo "nothing of ours is left on the machine's paths"
    exit 0
    ;;
  run) ;;
  *) exit 2 ;;
esac
ip link set lo up

if [[ $mode != root ]]; then
  # Only ever inside the overlay made above: these are the machine's own paths.
  [[ -e /opt/zorv-install-test/in-overlay ]] || { echo "not inside the test's overlay"; exit 2; }
  root=
else
  root=$(mktemp -d "/tmp/zorv-install-test.$tag.XXXXXX")
fi
sampler=
rule_sampler=
loop=
work=
# Every process of the installation, whatever is left of it.
ours() {
  local exe
  for proc in /proc/[0-9]*; do
    exe=$(readlink "$proc/exe" 2>/dev/null) || continue
    if [[ $exe == "$root/Applications/"* || $exe == "$root/Library/"* ]]; then echo "${proc#/proc/}"; fi
  done
  return 0
}
cleanup() {
  [[ -z $sampler ]] || kill "$sampler" 2>/dev/null || true
  [[ -z $rule_sampler ]] || kill "$rule_sampler" 2>/dev/null || true
  [[ -z $loop ]] || kill "$loop" 2>/dev/null || true
  local pids
  pids=$(ours)
  [[ -z $pids ]] || kill -9 $pids 2>/dev/null || true
  [[ -z $root ]] || rm -rf -- "$root"
  [[ -z $work ]] || rm -rf -- "$work"
}
trap cleanup EXIT

step() { printf '\n== %s\n' "$*"; }
fail() {
  echo "FAILED: $*" >&2
  for log in "$root"/var/log/app.zorv*.log; do
    [[ -f $log ]] && { echo "--- $log"; cat "$log"; } >&2
  done
  exit 1
}
# Polls a command for up to thirty seconds: a program starting on a loaded machine may take
# many times what it takes on a quiet one, and a poll returns as soon as the state is there.
eventually() {
  local deadline=$((SECONDS + 30))
  while ((SECONDS < deadline)); do
    if "$@" >/dev/null 2>&1; then return 0; fi
    sleep 0.05
  done
  "$@" >/dev/null 2>&1
}

app="$root/Applications/Zorv.app"
zorvctl=("$app/Contents/MacOS/zorvctl")
[[ -z $root ]] || zorvctl+=(--root "$root")
# Whose files the installation writes: the user at the console (root here), or in the
# headless mode the user who ran sudo.
installed_for=0
[[ $mode != headless ]] || installed_for=$test_uid
home="$root$(getent passwd "$installed_for" | cut -d: -f6)"
# As that user, with that user's own rights and nothing of root's environment.
as_installed_user() {
  if ((installed_for == 0)); then "$@"; else setpriv --reuid="$installed_for" --regid="$installed_for" --clear-groups -- "$@"; fi
}
link="$root/usr/local/bin/zorvctl"
record="$root/Library/Application Support/Zorv/installed-users"
daemon_log="$root/var/log/app.zorv.lockdownd.log"
filter_log="$root/var/log/app.zorv.lockdown.filter.log"
marker="# >>> zorv-lockdown (do not edit)"

if [[ -n $root ]]; then
  mkdir -p "$root/etc"
  printf '127.0.0.1\tlocalhost\n::1\tlocalhost\n' >"$root/etc/hosts"
fi
work=$(mktemp -d "/tmp/zorv-install-work.$tag.XXXXXX")
cp "$root/etc/hosts" "$work/hosts.original"

if [[ -n $root ]]; then
  # Someone else's zorvctl on the PATH: the install leaves it and says so.
  mkdir -p "$root/usr/local/bin"
  # An empty folder on the way to files of ours, there before: it stays.
  mkdir -p "$root/var/log"
  printf '#!/bin/sh\necho theirs\n' >"$link"
  chmod 755 "$link"
  cp "$link" "$work/foreign-zorvctl"
fi

step "install into ${root:-the machine paths}"
setup_began=$SECONDS
if [[ $mode == headless ]]; then export SUDO_UID=$test_uid; fi
"$source_dir/tools/install.sh" install "$bin" $root | tee "$work/install.out"
grep -q "systemd is not running here" "$work/install.out" || fail "the script did not say it started the programs itself"

step "the installed daemon answers the installed zorvctl"
eventually "${zorvctl[@]}" status || fail "the daemon did not come up"

if [[ -n $root ]]; then
  step "someone else's zorvctl on the PATH is left in place, and the install says so"
  grep -qF "zorv: $link is someone else's file, so it was left in place" "$work/install.out" ||
    fail "the install did not report the foreign $link"
  cmp -s "$link" "$work/foreign-zorvctl" && [[ ! -L $link ]] || fail "the foreign $link was changed"
else
  step "an ordinary user's zorvctl from the PATH answers"
  [[ $(readlink "$link") == "$app/Contents/MacOS/zorvctl" ]] || fail "$link does not lead to the bundle's client"
  ordinary=$installed_for
  ((ordinary != 0)) || ordinary=65534
  setpriv --reuid="$ordinary" --regid="$ordinary" --clear-groups -- \
    env -i PATH=/usr/local/bin:/usr/bin:/bin zorvctl status >"$work/path-status" ||
    fail "zorvctl from the PATH did not answer user $ordinary: $(cat "$work/path-status")"
  grep -q '"active":false' "$work/path-status" || fail "not a status: $(cat "$work/path-status")"
fi

step "root alone recorded the user the installation was made for"
[[ $(cat "$record") == "$installed_for" ]] || fail "the record holds $(cat "$record" 2>&1), not $installed_for"
[[ $(stat -c '%u %a' "$record") == "0 600" && $(stat -c '%u %a' "$(dirname "$record")") == "0 700" ]] ||
  fail "the record is not root's alone: $(stat -c '%U %a %n' "$record" "$(dirname "$record")")"
daemon=
for pid in $(ours); do
  if [[ $(readlink "/proc/$pid/exe") == "$root/Library/PrivilegedHelperTools/app.zorv.lockdownd" ]]; then
    daemon=$pid
  fi
done
[[ -n $daemon ]] || fail "no daemon runs from $root/Library/PrivilegedHelperTools"
eventually grep -q "Zorv self-cleanup: watchdog started, watching /Applications/Zorv.app" "$daemon_log" ||
  fail "the self-cleanup watch is not active"
grep "Zorv self-cleanup" "$daemon_log"

if [[ -n $root ]]; then
  step "inside a root the filter is recorded, never started: its packet queue is the machine's"
  filter="$root/Library/PrivilegedHelperTools/app.zorv.lockdown.filter"
  grep -qxF -- "$filter --load-rules" "$root/recorded-commands" ||
    fail "the filter's rules were not recorded as loaded"
  grep -qxF -- "$filter --root $root" "$root/recorded-commands" ||
    fail "the filter's start was not recorded"
  # The daemon, started just before the filter's turn, has long come up by now.
  for pid in $(ours); do
    [[ $(readlink "/proc/$pid/exe") != "$filter" ]] || fail "a filter runs from $filter (pid $pid)"
  done
  ! grep -qs "Zorv filter: listening on packet queue" "$filter_log" || fail "the filter took the packet queue"
else
  step "the installed filter is judging connections"
  eventually grep -q "Zorv filter: listening on packet queue" "$filter_log" || fail "the filter did not come up"
  iptables-legacy -S OUTPUT | grep -q -- "-j ZORV_FILTER" || fail "the filter's rules were not loaded"
fi

step "the agent starts from its autostart entry, as a session would at login"
entry="$home/.config/autostart/app.zorv.lockdown.blocker.desktop"
[[ -f $entry ]] || fail "no autostart entry at $entry"
exec_line=$(sed -n 's/^Exec=//p' "$entry")
# The session's HOME is the user's home in the installation (inside the root, in the root).
(HOME=$home as_installed_user sh -c "exec setsid $exec_line" </dev/null >>"$work/agent.log" 2>&1 &)
eventually curl -sf -o /dev/null http://127.0.0.1:17366/ || {
  cat "$work/agent.log"
  fail "the agent's block page does not answer"
}
for manifest in "$home/.config/chromium/NativeMessagingHosts/app.zorv.lockdown.json" \
  "$home/.config/google-chrome/NativeMessagingHosts/app.zorv.lockdown.json"; do
  grep -q "\"path\": \"$app/Contents/MacOS/zorv-nm-host\"" "$manifest" || fail "$manifest does not name the host"
done

step "a lockdown through the installed daemon"
# It must outlast the reinstall and the refused uninstall that follow, which take about as
# long as the install and the starts before it; a loaded machine takes many times longer
# than a quiet one, so the length follows what those took here.
lockdown_seconds=$(((SECONDS - setup_began) * 3 + 15))
"${zorvctl[@]}" start "$lockdown_seconds" example.com
"${zorvctl[@]}" status | grep -q '"active":true' || fail "the lockdown is not active"
eventually grep -qF "$marker" "$root/etc/hosts" || fail "the hosts file does not block"

filter_program="$root/Library/PrivilegedHelperTools/app.zorv.lockdown.filter"
# The filters that run, from the installed file or a replaced copy of it.
filter_pids() {
  for pid in $(ours); do
    [[ $(readlink "/proc/$pid/exe" 2>/dev/null) != "$filter_program"* ]] || echo "$pid"
  done
  return 0
}
rules_loaded() {
  local listed
  listed=$(iptables-legacy -w -S OUTPUT 2>/dev/null) || return 1
  [[ $listed == *"-j ZORV_FILTER"* ]]
}
if [[ -z $root ]]; then
  step "the filter runs as its unit would run it, under the restart loop"
  # shellcheck disable=SC2046
  kill $(filter_pids)
  eventually eval 'test -z "$(filter_pids)"' || fail "the filter the install started did not end"
  sh "$source_dir/tools/filter-restart-loop.sh" "$filter_program" </dev/null >/dev/null 2>"$work/loop.log" &
  loop=$!
  eventually grep -q "Zorv filter: listening on packet queue" "$work/loop.log" ||
    fail "the loop's filter did not come up: $(cat "$work/loop.log")"
  looped_filter=$(filter_pids)
  rules_loaded || fail "the filter's rules are not loaded"
fi

step "an install over the running daemon keeps the lockdown in force throughout"
(while :; do grep -qF "$marker" "$root/etc/hosts" || echo gap >>"$work/gaps"; sleep 0.01; done) &
sampler=$!
if [[ -z $root ]]; then
  (while :; do rules_loaded || echo gap >>"$work/rule-gaps"; sleep 0.01; done) &
  rule_sampler=$!
fi
"$source_dir/tools/install.sh" install "$bin" $root >/dev/null
eventually "${zorvctl[@]}" status || fail "the new daemon did not come up"
"${zorvctl[@]}" status | grep -q '"active":true' || fail "the new daemon does not honour the lockdown"
kill "$sampler"
sampler=
[[ ! -e $work/gaps ]] || fail "the hosts block was gone $(wc -l <"$work/gaps") times during the install"
if [[ -z $root ]]; then
  # Sampled until a new program has taken the queue, in the loop's filter or in another.
  eventually eval '(($(cat "$work/loop.log" "$filter_log" | grep -c "Zorv filter: listening on packet queue") >= 3))' ||
    fail "no new filter took the queue: $(cat "$work/loop.log")"
  kill "$rule_sampler"
  rule_sampler=
  [[ ! -e $work/rule-gaps ]] ||
    fail "the filter's rules were gone $(wc -l <"$work/rule-gaps") times during the install"
  grep -q "Zorv filter: reloading" "$work/loop.log" || fail "the filter was not reloaded"
  [[ $(grep -c "filter-restart-loop: started" "$work/loop.log") -eq 1 ]] ||
    fail "the filter was ended and started again: $(cat "$work/loop.log")"
  [[ $(filter_pids) == "$looped_filter" && $(readlink "/proc/$looped_filter/exe") == "$filter_program" ]] ||
    fail "filter $looped_filter does not run the new program in its own process"
  echo "filter $looped_filter runs the new program; its rules stayed in place"
  # Stopped, the loop stops its filter and takes the rules away.
  kill "$loop"
  wait "$loop" || true
  loop=
fi
kill -0 "$daemon" 2>/dev/null && fail "the old daemon still runs"
echo "old daemon $daemon replaced; the block stayed in place"
replaced() {
  for pid in $(ours); do
    [[ $(readlink "/proc/$pid/exe") == *" (deleted)" ]] && return 0
  done
  return 1
}
eventually eval '! replaced' || fail "a program still runs from the replaced files"
eventually curl -sf -o /dev/null http://127.0.0.1:17366/ || fail "the agent did not come back"

step "an uninstall during the lockdown is refused, and removes nothing"
if "$source_dir/tools/install.sh" uninstall "$bin" $root 2>"$work/refusal"; then
  fail "the uninstall went ahead during a lockdown"
fi
cat "$work/refusal"
# One sentence: the daemon's text, and what this did.
[[ $(cat "$work/refusal") == "zorv can't be uninstalled while a lockdown is running; nothing was removed." ]] ||
  fail "not the refusal text"
[[ -x $app/Contents/MacOS/zorvctl && -f $root/Library/PrivilegedHelperTools/app.zorv.lockdownd ]] ||
  fail "the refused uninstall removed files"
"${zorvctl[@]}" status | grep -q '"active":true' || fail "the lockdown ended with the refused uninstall"

step "after the end, the uninstall leaves none of our files"
for _ in $(seq $(((lockdown_seconds + 30) * 10))); do
  "${zorvctl[@]}" status | grep -q '"active":false' && break
  sleep 0.1
done
"${zorvctl[@]}" status | grep -q '"active":false' || fail "the lockdown did not end"
eventually cmp -s "$root/etc/hosts" "$work/hosts.original" || fail "the hosts file was not restored"
"$source_dir/tools/install.sh" uninstall "$bin" $root
eventually eval 'test -z "$(ours)"' || fail "still running: $(ours | tr '\n' ' ')"
if [[ -n $root ]]; then
  # Folders too: every one the installation or its programs made goes, and those that were
  # there before stay, empty or not.
  left=$(cd "$root" && find . -mindepth 1 ! -path ./etc ! -path ./etc/hosts ! -path ./recorded-commands \
    ! -path ./usr ! -path ./usr/local ! -path ./usr/local/bin ! -path ./usr/local/bin/zorvctl \
    ! -path ./var ! -path ./var/log | sort)
  [[ -z $left ]] || fail "left behind: $left"
  [[ -d $root/var/log ]] || fail "the uninstall removed $root/var/log, which was there before"
  cmp -s "$link" "$work/foreign-zorvctl" || fail "the uninstall touched the foreign $link"
  echo "nothing of ours is left, and the foreign zorvctl is"
else
  ! iptables-legacy -S | grep -q ZORV_FILTER || fail "the filter's rules were left in place"
  [[ ! -e $link && ! -L $link ]] || fail "$link was left"
  if [[ $mode == headless ]]; then
    # The home held nothing before: every file of the user's went, with the user's rights.
    left=$(find "$home" ! -type d | sort)
    [[ -z $left ]] || fail "left in $home: $left"
  fi
fi

if [[ $mode == headless ]]; then
  step "with nobody at the console, deleting the bundle removes the whole installation"
  "$source_dir/tools/install.sh" install "$bin" >/dev/null
  eventually "${zorvctl[@]}" status || fail "the reinstalled daemon did not come up"
  [[ -f $home/.config/autostart/app.zorv.lockdown.blocker.desktop && -L $link ]] ||
    fail "the reinstall did not put the user's files and the link in place"
  helper="$root/Library/PrivilegedHelperTools/app.zorv.lockdownd"
  installed=
  for pid in $(ours); do [[ $(readlink "/proc/$pid/exe") != "$helper" ]] || installed=$pid; done
  [[ -n $installed ]] || fail "no daemon runs from $helper"
  # The installed daemon has no option: its watch waits the whole five minutes.
  [[ $(tr '\0' ' ' <"/proc/$installed/cmdline") == "$helper " ]] ||
    fail "the installed daemon was given options: $(tr '\0' ' ' <"/proc/$installed/cmdline")"
  eventually grep -q "Zorv self-cleanup: watchdog started" "$daemon_log" || fail "the watch did not start"
  ! grep -q "shortened grace" "$daemon_log" || fail "the installed daemon's grace is not five minutes"
  # That grace itself is the watch's unit tests' to show, on a clock they move; here the
  # same program runs as the install started it, but with a grace of seconds.
  kill "$installed"
  eventually eval '! kill -0 "$installed"' || fail "the installed daemon did not end"
  setsid "$helper" --self-cleanup-grace 3 </dev/null >>"$daemon_log" 2>&1 &
  eventually grep -q "Zorv self-cleanup: shortened grace of 3 s" "$daemon_log" ||
    fail "the daemon with a shortened grace did not start its watch"
  eventually "${zorvctl[@]}" status || fail "the restarted daemon did not come up"
  rm -rf -- "$app"
  # A check every second, the grace of three, the removal at the next check; a loaded
  # machine may take longer.
  deadline=$((SECONDS + 120))
  while [[ -n $(ours) ]] && ((SECONDS < deadline)); do sleep 1; done
  [[ -z $(ours) ]] || fail "the self-cleanup did not end the installation: $(ours | tr '\n' ' ')"
  # Its log went with the rest of the daemon's files.
  for path in "$root/Library/PrivilegedHelperTools/app.zorv.lockdownd" "$record" "$link" \
    "$home/.config/autostart/app.zorv.lockdown.blocker.desktop"; do
    [[ ! -e $path && ! -L $path ]] || fail "the self-cleanup left $path"
  done
  left=$(find "$home" ! -type d | sort)
  [[ -z $left ]] || fail "the self-cleanup left in $home: $left"
fi
