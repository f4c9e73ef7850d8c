#!/usr/bin/env bash
# What the agent costs while a lockdown runs and there is nothing for it to stop, or at
# rest: the real daemon and agent in a throwaway root (nothing on this machine is touched;
# the agent's block page in a network namespace of its own where one can be made), a
# lockdown of SITES sites (0: none, the agent at rest), then SECONDS of the agent measured
# from outside: CPU from /proc/PID/stat (clock ticks) and from every thread's schedstat
# (nanoseconds), and its wakeups. With PROCESSES, the agent runs in a pid namespace of its
# own beside that many sleeping processes, so its looks at /proc see a busy machine.
#
# Beside it, for the same span and in the same namespaces, runs its floor (ZorvAgentFloor
# from FLOOR_BIN, else BIN_DIR): at rest, a process that wakes every 0.4 s and makes a call
# on the daemon's socket every 2 s; enforcing, one that lists /proc four times a second and
# reads the executable link of each new process, which is what the launch looks cannot do
# without.
#
# Usage: bench/agent-cost.sh [BIN_DIR] [SITES] [SECONDS] [PROCESSES]
set -euo pipefail
bin=$(cd "${1:-build/bin}" && pwd)
sites=${2:-1000}
seconds=${3:-60}
processes=${4:-0}
floor_bin=$(cd "${FLOOR_BIN:-$bin}" && pwd)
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
if ((sites > 0)); then
  mapfile -t list < <(seq -f 'site-%g.example.com' 1 "$sites")
  zorvctl start 86400 "${list[@]}" >/dev/null
  floor_args=("$floor_bin/ZorvAgentFloor" --enforce)
else
  floor_args=("$floor_bin/ZorvAgentFloor" --rest "$root/var/run/app.zorv.lockdownd.sock")
fi

agent_env=(env HOME="$root/home" XDG_CONFIG_HOME="$root/home/.config" DISPLAY=)
agent_args=("$bin/ZorvBlocker" --root "$root" --api-base http://127.0.0.1:9/)
# The namespace's first process starts the sleepers, the floor and the agent, and waits.
inner='ip link set lo up 2>/dev/null
n=$1; shift
i=0; while [ "$i" -lt "$n" ]; do sleep 100000 & i=$((i + 1)); done
floor=$1; shift
"$floor" $FLOOR_ARGS &
exec "$@"'
unshare_args=()
namespace="the machine's network (no namespace could be made)"
if unshare --net true 2>/dev/null; then
  unshare_args+=(--net)
  namespace="its own network namespace"
fi
if ((processes > 0)); then
  unshare --pid --fork --mount-proc true 2>/dev/null ||
    { echo "no pid namespace could be made for $processes processes" >&2; exit 1; }
  unshare_args+=(--pid --fork --mount-proc)
  namespace+=", a pid namespace with $processes sleeping processes"
fi
FLOOR_ARGS="${floor_args[*]:1}" unshare "${unshare_args[@]}" sh -c "$inner" sh "$processes" \
  "${floor_args[0]}" "${agent_env[@]}" "${agent_args[@]}" >>"$root/agent.log" 2>&1 &
pids+=($!)
agent=
for _ in $(seq 100); do
  agent=$(pgrep -f -n "^$bin/ZorvBlocker --root $root" || true)
  [[ -n "$agent" ]] && break
  sleep 0.1
done
[[ -n "$agent" ]] || { echo "the agent did not start" >&2; cat "$root/agent.log" >&2; exit 1; }
pids=("$agent" "${pids[@]}")
floor=$(pgrep -f -n "^$floor_bin/ZorvAgentFloor ${floor_args[1]}" || true)
[[ -n "$floor" ]] || { echo "the floor did not start" >&2; exit 1; }
pids+=("$floor")
# The first status, the first sweep, the watcher started, and every process of the first
# look past the looks that read its link again.
sleep 10

cpu() { awk '{print $14 + $15}' "/proc/$1/stat"; }
# A thread may end between the glob and its read (a daemon call's, a sync's); what it ran
# then counts in utime+stime only.
schedstats() { cat /proc/"$1"/task/*/schedstat 2>/dev/null || true; }
runtime() { schedstats "$1" | awk '{n += $1} END {printf "%d", n}'; }
slices() { schedstats "$1" | awk '{n += $3} END {printf "%d", n}'; }
# Each thread's name, run time and times on a CPU, to say where the agent's wakes go.
threads() {
  for task in /proc/"$1"/task/*; do
    read -r run _ slices <"$task/schedstat" 2>/dev/null || continue
    printf '%s %s %s %s\n' "${task##*/}" "$(tr ' ' _ <"$task/comm")" "$run" "$slices"
  done
}
tick=$(getconf CLK_TCK)
threads "$agent" >"$root/threads.0"
cpu0=$(cpu "$agent"); run0=$(runtime "$agent"); sl0=$(slices "$agent"); fl0=$(runtime "$floor")
fs0=$(slices "$floor")
t0=$(date +%s.%N)
sleep "$seconds"
cpu1=$(cpu "$agent"); run1=$(runtime "$agent"); sl1=$(slices "$agent"); fl1=$(runtime "$floor")
fs1=$(slices "$floor")
t1=$(date +%s.%N)
threads "$agent" >"$root/threads.1"
active=$(zorvctl status 2>/dev/null | grep -q "\"active\":true" && echo "a lockdown runs" || echo "no lockdown")

awk -v s="$sites" -v c0="$cpu0" -v c1="$cpu1" -v hz="$tick" -v r0="$run0" -v r1="$run1" \
    -v t0="$t0" -v t1="$t1" -v s0="$sl0" -v s1="$sl1" -v f0="$fl0" -v f1="$fl1" \
    -v ns="$namespace" -v st="$active" -v g0="$fs0" -v g1="$fs1" -v fa="${floor_args[*]:1}" 'BEGIN {
  span = t1 - t0; cpu = (c1 - c0) / hz; run = (r1 - r0) / 1e9; fl = (f1 - f0) / 1e3 / span
  printf "agent with a lockdown of %d sites (daemon: %s), %.1f s measured, in %s\n", s, st, span, ns
  printf "CPU (utime+stime): %.3f s, %.6f s per second\n", cpu, cpu / span
  printf "CPU (schedstat): %.4f s, %.1f us per second (%.4f%% of a core)\n", run, run / span * 1e6, run / span * 100
  printf "times on a CPU: %.2f per second\n", (s1 - s0) / span
  printf "floor (ZorvAgentFloor %s): %.1f us per second, %.2f times on a CPU a second (agent %.1fx)\n", fa, fl, (g1 - g0) / span, run / span * 1e6 / fl
}'
awk -v t0="$t0" -v t1="$t1" 'NR == FNR { run[$1] = $3; sl[$1] = $4; next }
  { span = t1 - t0
    printf "  thread %s (%s): %.1f us per second, %.2f times on a CPU a second\n", $1, $2,
      ($3 - run[$1]) / 1e3 / span, ($4 - sl[$1]) / span }' "$root/threads.0" "$root/threads.1"
