#!/usr/bin/env bash
# The installation end to end, as a user would have it after `make install ROOT=DIR` on a
# machine without systemd: the installed programs in a throwaway root, inside a network
# namespace of this test's own (the filter's queue and the agent's port are its alone).
#
#   install-end-to-end.sh BIN_DIR SOURCE_DIR
#
# Exits 77 (skipped) where it cannot run: not root, or no namespace to be had.
set -euo pipefail
bin=$(cd "$1" && pwd)
source_dir=$(cd "$2" && pwd)

if [[ $(id -u) -ne 0 ]]; then
  echo "skipped: the installation is root's"
  exit 77
fi
if [[ -z ${ZORV_INSTALL_TEST_NAMESPACE:-} ]]; then
  if ! unshare --net true 2>/dev/null; then
    echo "skipped: no network namespace"
    exit 77
  fi
  exec unshare --net env ZORV_INSTALL_TEST_NAMESPACE=1 bash "$0" "$@"
fi
ip link set lo up

root=$(mktemp -d /tmp/zorv-install-test.XXXXXX)
sampler=
# Every process started from inside the root, whatever is left of it.
ours() {
  local exe
  for proc in /proc/[0-9]*; do
    exe=$(readlink "$proc/exe" 2>/dev/null) || continue
    [[ $exe == "$root"/* ]] && echo "${proc#/proc/}"
  done
  return 0
}
cleanup() {
  [[ -z $sampler ]] || kill "$sampler" 2>/dev/null || true
  local pids
  pids=$(ours)
  [[ -z $pids ]] || kill -9 $pids 2>/dev/null || true
  rm -rf -- "$root"
}
trap cleanup EXIT

step() { printf '\n== %s\n' "$*"; }
fail() {
  echo "FAILED: $*" >&2
  for log in "$root"/var/log/*.log; do
    [[ -f $log ]] && { echo "--- $log"; cat "$log"; } >&2
  done
  exit 1
}
# Polls a command for up to five seconds.
eventually() {
  for _ in $(seq 100); do
    if "$@" >/dev/null 2>&1; then return 0; fi
    sleep 0.05
  done
  return 1
}

app="$root/Applications/Zorv.app"
zorvctl=("$app/Contents/MacOS/zorvctl" --root "$root")
home="$root$(getent passwd 0 | cut -d: -f6)"
daemon_log="$root/var/log/app.zorv.lockdownd.log"
filter_log="$root/var/log/app.zorv.lockdown.filter.log"
marker="# >>> zorv-lockdown (do not edit)"

mkdir -p "$root/etc"
printf '127.0.0.1\tlocalhost\n::1\tlocalhost\n' >"$root/etc/hosts"
cp "$root/etc/hosts" "$root/hosts.original"

step "install into $root"
"$source_dir/tools/install.sh" install "$bin" "$root" | tee "$root/install.out"
grep -q "systemd is not running here" "$root/install.out" || fail "the script did not say it started the programs itself"

step "the installed daemon answers the installed zorvctl"
eventually "${zorvctl[@]}" status || fail "the daemon did not come up"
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

step "the installed filter is judging connections"
eventually grep -q "Zorv filter: listening on packet queue" "$filter_log" || fail "the filter did not come up"
grep -q -- "app.zorv.lockdown.filter --load-rules" "$root/recorded-commands" ||
  fail "the filter's rules were not (recorded as) loaded"

step "the agent starts from its autostart entry, as a session would at login"
entry="$home/.config/autostart/app.zorv.lockdown.blocker.desktop"
[[ -f $entry ]] || fail "no autostart entry at $entry"
exec_line=$(sed -n 's/^Exec=//p' "$entry")
(eval "setsid $exec_line" </dev/null >>"$root/agent.log" 2>&1 &)
eventually curl -sf -o /dev/null http://127.0.0.1:17366/ || {
  cat "$root/agent.log"
  fail "the agent's block page does not answer"
}
for manifest in "$home/.config/chromium/NativeMessagingHosts/app.zorv.lockdown.json" \
  "$home/.config/google-chrome/NativeMessagingHosts/app.zorv.lockdown.json"; do
  grep -q "\"path\": \"$app/Contents/MacOS/zorv-nm-host\"" "$manifest" || fail "$manifest does not name the host"
done

step "a lockdown through the installed daemon"
"${zorvctl[@]}" start 10 example.com
"${zorvctl[@]}" status | grep -q '"active":true' || fail "the lockdown is not active"
eventually grep -qF "$marker" "$root/etc/hosts" || fail "the hosts file does not block"

step "an install over the running daemon keeps the lockdown in force throughout"
(while :; do grep -qF "$marker" "$root/etc/hosts" || echo gap >>"$root/gaps"; sleep 0.01; done) &
sampler=$!
"$source_dir/tools/install.sh" install "$bin" "$root" >/dev/null
eventually "${zorvctl[@]}" status || fail "the new daemon did not come up"
"${zorvctl[@]}" status | grep -q '"active":true' || fail "the new daemon does not honour the lockdown"
kill "$sampler"
sampler=
[[ ! -e $root/gaps ]] || fail "the hosts block was gone $(wc -l <"$root/gaps") times during the install"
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
if "$source_dir/tools/install.sh" uninstall "$bin" "$root" 2>"$root/refusal"; then
  fail "the uninstall went ahead during a lockdown"
fi
cat "$root/refusal"
grep -q "zorv can't be uninstalled while a lockdown is running." "$root/refusal" || fail "not the refusal text"
[[ -x $app/Contents/MacOS/zorvctl && -f $root/Library/PrivilegedHelperTools/app.zorv.lockdownd ]] ||
  fail "the refused uninstall removed files"
"${zorvctl[@]}" status | grep -q '"active":true' || fail "the lockdown ended with the refused uninstall"

step "after the end, the uninstall leaves none of our files"
for _ in $(seq 300); do
  "${zorvctl[@]}" status | grep -q '"active":false' && break
  sleep 0.1
done
"${zorvctl[@]}" status | grep -q '"active":false' || fail "the lockdown did not end"
eventually cmp -s "$root/etc/hosts" "$root/hosts.original" || fail "the hosts file was not restored"
"$source_dir/tools/install.sh" uninstall "$bin" "$root"
eventually test -z "$(ours)" || fail "still running: $(ours | tr '\n' ' ')"
left=$(cd "$root" && find . ! -type d ! -path ./etc/hosts ! -path ./hosts.original \
  ! -path ./recorded-commands ! -path ./install.out ! -path ./refusal ! -path ./agent.log | sort)
[[ -z $left ]] || fail "left behind: $left"
echo "nothing of ours is left"
