#!/usr/bin/env bash
# A lockdown on a throwaway installation: the daemon runs as you, inside a temporary
# root with its own /etc/hosts, so nothing on this machine is touched.
set -euo pipefail
bin=$(cd "${1:-build/bin}" && pwd)
root=$(mktemp -d /tmp/zorv-demo-XXXXXX)
daemon=
cleanup() {
  if [[ -n "$daemon" ]]; then kill -9 "$daemon" 2>/dev/null || true; wait "$daemon" 2>/dev/null || true; fi
  rm -rf "$root"
}
trap cleanup EXIT

say() { printf '\n\033[1m== %s\033[0m\n' "$*"; }
start_daemon() {
  "$bin/ZorvLockdownHelper" --root "$root" >>"$root/daemon.log" 2>&1 &
  daemon=$!
  # Up once it answers (a socket left by a killed daemon does not count).
  for _ in $(seq 100); do "$bin/zorvctl" --root "$root" status >/dev/null 2>&1 && return; sleep 0.1; done
  echo "the daemon did not come up:"; cat "$root/daemon.log"; exit 1
}
zorvctl() { "$bin/zorvctl" --root "$root" "$@"; }

mkdir -p "$root/etc"
printf '127.0.0.1\tlocalhost\n::1\tlocalhost\n' >"$root/etc/hosts"
cp "$root/etc/hosts" "$root/hosts.original"

say "A throwaway root at $root; its hosts file:"
cat "$root/etc/hosts"

say "Starting the daemon there"
start_daemon
echo "ZorvLockdownHelper --root $root (pid $daemon)"

say "zorvctl start 30 example.com news.ycombinator.com"
zorvctl start 30 example.com news.ycombinator.com
zorvctl status --timing

say "The hosts file now blocks the sites, their www. forms and the DNS-over-HTTPS resolvers:"
sed -n '/zorv-lockdown (do not edit)/,/<<< zorv-lockdown/p' "$root/etc/hosts" | head -12
echo "…"

say "kill -9 the daemon, and start it again"
kill -9 "$daemon"; wait "$daemon" 2>/dev/null || true
start_daemon
zorvctl status

say "Waiting for the end (guarded by the continuous clock)"
while zorvctl status | grep -q '"active":true'; do sleep 1; printf '.'; done
sleep 1.5
echo

say "The hosts file is back as it was:"
cat "$root/etc/hosts"
if cmp -s "$root/etc/hosts" "$root/hosts.original"; then echo "(byte for byte)"; else
  echo "differs from the original!"; exit 1; fi

say "zorvctl uninstall: the daemon removes its files from the root and ends"
zorvctl uninstall
for _ in $(seq 50); do kill -0 "$daemon" 2>/dev/null || break; sleep 0.1; done
if kill -0 "$daemon" 2>/dev/null; then echo "the daemon is still running!"; exit 1; fi
wait "$daemon" 2>/dev/null || true
daemon=
echo "What is left in the root besides the demo's own files:"
(cd "$root" && find . -mindepth 1 ! -type d ! -name daemon.log ! -name hosts.original | sort)

say "The daemon's log"
cat "$root/daemon.log"
