#!/usr/bin/env bash
# How long another user's status calls take while one user holds thousands of slow
# connections to the daemon's socket: the real daemon in a throwaway root (nothing on this
# machine is touched), a lockdown running, and CALLS `zorvctl status` calls timed one after
# another, first alone, then while nobody keeps HOLD connections open, each announcing a
# 1,000-byte request and sending one byte of it, opening a new one for each the daemon
# closes (the raw-frame client of the tests, in a copy of its trusted bundle, so that its
# connections get past the client check). Prints p50, p99 and the slowest call of each run,
# and how many failed (zorvctl gives up after 30 s).
#
# Needs root (to act as nobody). The tests assert only that every call is answered within
# the agent's 5-second deadline; the figures here are what to compare across changes.
#
# Usage: bench/slow-connections.sh [BUILD_DIR] [HOLD] [CALLS]
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
hold=${2:-3000}
calls=${3:-200}
bin=$build/bin
bundle=$build/tests/Helper/clients/FrameClient.app
if [[ $(id -u) -ne 0 ]]; then echo "run as root: the attacker runs as nobody" >&2; exit 1; fi
root=$(mktemp -d /tmp/zorv-slow-XXXXXX)
programs=$(mktemp -d /tmp/zorv-slow-programs-XXXXXX)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill -9 "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done
  rm -rf "$root" "$programs"
}
trap cleanup EXIT

chmod 0755 "$root" "$programs"
cp -r "$bundle" "$programs/"
chmod -R go-w "$programs"
mkdir -p "$root/etc"
printf '127.0.0.1\tlocalhost\n::1\tlocalhost\n' >"$root/etc/hosts"
"$bin/ZorvLockdownHelper" --root "$root" >>"$root/daemon.log" 2>&1 &
pids+=($!)
zorvctl() { "$bin/zorvctl" --root "$root" "$@"; }
for _ in $(seq 100); do zorvctl status >/dev/null 2>&1 && break; sleep 0.1; done
zorvctl start 3600 example.com

# Milliseconds of each of $calls status calls, sorted, then p50, p99 and the slowest.
measure() {
  local times=() failed=0
  for _ in $(seq "$calls"); do
    local began ended
    began=$(date +%s%N)
    zorvctl status >/dev/null 2>&1 || failed=$((failed + 1))
    ended=$(date +%s%N)
    times+=($(((ended - began) / 1000)))
  done
  printf '%s\n' "${times[@]}" | sort -n | awk -v label="$1" -v failed="$failed" '
    { t[NR] = $1 }
    END {
      p50 = t[int((NR - 1) * 0.50) + 1]; p99 = t[int((NR - 1) * 0.99) + 1]
      printf "%-36s p50 %8.1f ms   p99 %8.1f ms   slowest %8.1f ms   failed %d\n", label, p50 / 1000, p99 / 1000, t[NR] / 1000, failed
    }'
}

measure "alone"
prlimit --nofile=$((hold + 64)) setpriv --reuid=65534 --regid=65534 --clear-groups \
  "$programs/FrameClient.app/Contents/MacOS/zorv-frame-client" \
  "$root/var/run/app.zorv.lockdownd.sock" hold "$hold" >"$root/attack.out" &
pids+=($!)
for _ in $(seq 300); do grep -q '^holding' "$root/attack.out" 2>/dev/null && break; sleep 0.1; done
measure "beside $hold slow connections"
echo "nobody's connections opened in all: $(grep '^opened' "$root/attack.out" | tail -1 | cut -d' ' -f2)"
