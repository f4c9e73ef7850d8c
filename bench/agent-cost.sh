#!/usr/bin/env bash
# What the agent costs while a lockdown runs and there is nothing for it to stop: the real
# daemon and agent in a throwaway root (nothing on this machine is touched; the agent's
# block page in a network namespace of its own where one can be made), a lockdown of SITES
# sites, then SECONDS of the agent measured from outside: CPU from /proc/PID/stat (clock
# ticks) and from every thread's schedstat (nanoseconds), and its wakeups.
#
# Beside it, for the same span, runs its floor (ZorvWakeFloor from BIN_DIR): a process that
# only wakes once a second. The agent wakes more often than that by design (it looks for
# launched applications four times a second while it enforces, asks the daemon every two
# seconds, and its browser watcher polls 2.5 times a second), so the ratio says what each
# of its wakeups costs next to a bare one.
#
# Usage: bench/agent-cost.sh [BIN_DIR] [SITES] [SECONDS]
set -euo pipefail
bin=$(cd "${1:-build/bin}" && pwd)
sites=${2:-1000}
seconds=${3:-60}
root=$(mktemp -d /tmp/zorv-agent-cost-XXXXXX)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done
  rm -rf "$root"
}
trap cleanup EXIT

mkdir -p "$root/etc" "$root/home"
printf '127.0.0.1\tlocalhost\n::1\tlocalhost\n' >"$root/etc/hosts"
"$bin/ZorvLockdownHelper" --root "$root" >>"$root/daemon.log" 2>&1 &
pids+=($!)
zorvctl() { "$bin/zorvctl" --root "$root" "$@"; }
for _ in $(seq 100); do zorvctl status >/dev/null 2>&1 && break; sleep 0.1; done
mapfile -t list < <(seq -f 'site-%g.example.com' 1 "$sites")
zorvctl start 86400 "${list[@]}" >/dev/null

agent_env=(env HOME="$root/home" XDG_CONFIG_HOME="$root/home/.config" DISPLAY=)
agent_args=("$bin/ZorvBlocker" --root "$root" --api-base http://127.0.0.1:9/)
namespace="its own network namespace"
if unshare --net true 2>/dev/null; then
  unshare --net sh -c 'ip link set lo up 2>/dev/null; exec "$@"' sh \
    "${agent_env[@]}" "${agent_args[@]}" >>"$root/agent.log" 2>&1 &
else
  namespace="the machine's network (no namespace could be made)"
  "${agent_env[@]}" "${agent_args[@]}" >>"$root/agent.log" 2>&1 &
fi
pids+=($!)
launched=$!
agent=
for _ in $(seq 100); do
  agent=$(pgrep -f -n "^$bin/ZorvBlocker --root $root" || true)
  [[ -n "$agent" ]] && break
  sleep 0.1
done
[[ -n "$agent" ]] || { echo "the agent did not start" >&2; cat "$root/agent.log" >&2; exit 1; }
"$bin/ZorvWakeFloor" &
pids+=($!)
floor=$!
sleep 6  # the first status, the first sweep, the watcher started

cpu() { awk '{print $14 + $15}' "/proc/$1/stat"; }
# A thread may end between the glob and its read (a daemon call's, a sync's); what it ran
# then counts in utime+stime only.
schedstats() { cat /proc/"$1"/task/*/schedstat 2>/dev/null || true; }
runtime() { schedstats "$1" | awk '{n += $1} END {printf "%d", n}'; }
slices() { schedstats "$1" | awk '{n += $3} END {printf "%d", n}'; }
tick=$(getconf CLK_TCK)
cpu0=$(cpu "$agent"); run0=$(runtime "$agent"); sl0=$(slices "$agent"); fl0=$(runtime "$floor")
t0=$(date +%s.%N)
sleep "$seconds"
cpu1=$(cpu "$agent"); run1=$(runtime "$agent"); sl1=$(slices "$agent"); fl1=$(runtime "$floor")
t1=$(date +%s.%N)
active=$(zorvctl status 2>/dev/null | grep -q "\"active\":true" && echo "a lockdown runs" || echo "no lockdown")

awk -v s="$sites" -v c0="$cpu0" -v c1="$cpu1" -v hz="$tick" -v r0="$run0" -v r1="$run1" \
    -v t0="$t0" -v t1="$t1" -v s0="$sl0" -v s1="$sl1" -v f0="$fl0" -v f1="$fl1" \
    -v ns="$namespace" -v st="$active" 'BEGIN {
  span = t1 - t0; cpu = (c1 - c0) / hz; run = (r1 - r0) / 1e9; fl = (f1 - f0) / 1e3 / span
  printf "agent with a lockdown of %d sites (daemon: %s), %.1f s measured, in %s\n", s, st, span, ns
  printf "CPU (utime+stime): %.3f s, %.6f s per second\n", cpu, cpu / span
  printf "CPU (schedstat): %.4f s, %.1f us per second (%.4f%% of a core)\n", run, run / span * 1e6, run / span * 100
  printf "times on a CPU: %.2f per second\n", (s1 - s0) / span
  printf "floor, waking once a second: %.1f us per second (agent %.1fx)\n", fl, run / span * 1e6 / fl
}'
