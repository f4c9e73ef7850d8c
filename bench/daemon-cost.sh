#!/usr/bin/env bash
# What the real daemon costs at rest: started in a throwaway root (nothing on this machine
# is touched), left for a minute with a lockdown of SITES sites (0: none), and measured from
# outside: CPU from /proc (every thread's on-CPU nanoseconds from schedstat, and the clock
# ticks of stat), bytes written from /proc/PID/io, fsyncs counted by strace.
#
# strace runs only where it is needed: the fsyncs of a lockdown. An idle run measures the
# daemon bare, since a tracer's presence is a cost of its own; ZORV_COST_TRACE=1 traces it
# anyway, ZORV_COST_TRACE=0 measures a lockdown without it (no fsync count). The output says
# which it did.
#
# Beside the daemon, for the same span, run its floors (ZorvWakeFloor, from BIN_DIR): a
# process that only wakes on a 1-second timer, once bare and once making the calls a tick
# that has nothing to change must make. With a lockdown: a stat each of the record's folder,
# its journal, its checkpoint and the published policy every second, a durable atomic write
# of as many bytes as the checkpoint holds every tenth second (in a folder of the floor's own
# on the record's file system, so that the daemon's folder is left alone), and that
# file read back the second after. With none: a stat of the record's folder and of the
# policy every second. A wakeup's price differs much from machine to machine (on a virtual
# machine it can be hundreds of microseconds), so only the ratio to these says how close the
# daemon comes to what its work must cost. ZORV_COST_OLD_FLOOR=1 runs, beside them, the floor
# of the tick before it learned to stat: the three record files and the checkpoint opened
# (found missing when there is no lockdown) and the published policy read whole, every second.
# With no lockdown the daemon at rest no longer wakes every second, only on a change to the
# folders it reads and once a minute, so it can come in below these floors; an idle run starts
# measuring once it rests (no thread of it put on a CPU for 1.5 s, waited for at most 30 s),
# after the settling of the policy it published at launch.
#
# Usage: bench/daemon-cost.sh [BIN_DIR] [SITES] [SECONDS]
set -euo pipefail
bin=$(cd "${1:-build/bin}" && pwd)
sites=${2:-1000}
seconds=${3:-60}
trace=${ZORV_COST_TRACE:-}
if [[ -z "$trace" ]]; then trace=$((sites > 0 ? 1 : 0)); fi
root=$(mktemp -d /tmp/zorv-cost-XXXXXX)
pids=()
daemon=
cleanup() {
  # The daemon first: strace, told to stop, lets its tracee go on and waits for it.
  if [[ -n "$daemon" ]]; then kill "$daemon" 2>/dev/null || true; fi
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done
  rm -rf "$root"
}
trap cleanup EXIT

mkdir -p "$root/etc"
printf '127.0.0.1\tlocalhost\n::1\tlocalhost\n' >"$root/etc/hosts"
if ((trace)); then
  strace -f --seccomp-bpf -qq -ttt -e trace=fsync,fdatasync,sync_file_range -o "$root/fsyncs.log" \
    "$bin/ZorvLockdownHelper" --root "$root" >>"$root/daemon.log" 2>&1 &
  pids+=($!)
else
  "$bin/ZorvLockdownHelper" --root "$root" >>"$root/daemon.log" 2>&1 &
  pids+=($!)
fi
launched=$!
zorvctl() { "$bin/zorvctl" --root "$root" "$@"; }
for _ in $(seq 100); do zorvctl status >/dev/null 2>&1 && break; sleep 0.1; done
if ((trace)); then
  daemon=$(awk '{print $1}' "/proc/$launched/task/$launched/children")
else
  daemon=$launched
fi
if ((sites > 0)); then
  mapfile -t list < <(seq -f 'site-%g.example.com' 1 "$sites")
  zorvctl start 86400 "${list[@]}" >/dev/null
fi

state="$root/Library/Application Support/Zorv/lockdown.json"
policy=
for _ in $(seq 50); do
  policy=$(find "$root" -name filter-policy.json -print -quit)
  [[ -n "$policy" ]] && break
  sleep 0.1
done
folder=$(dirname "$state")
"$bin/ZorvWakeFloor" &
pids+=($!)
bare=$!
if ((sites > 0)); then
  mkdir -p "$root/floor"
  for _ in $(seq 150); do [[ -f "$state.checkpoint" ]] && break; sleep 0.1; done
  "$bin/ZorvWakeFloor" --stat "$folder" --stat "$state.commit" --stat "$state.checkpoint" \
    --stat "$policy" --checkpoint "$root/floor/checkpoint" \
    --bytes "$(stat -c %s "$state.checkpoint" 2>/dev/null || echo 245)" &
else
  "$bin/ZorvWakeFloor" --stat "$folder" --stat "$policy" &
fi
pids+=($!)
calls=$!
old=
if [[ ${ZORV_COST_OLD_FLOOR:-0} == 1 ]]; then
  "$bin/ZorvWakeFloor" --missing "$state.commit" --missing "$state" --missing "$state.mirror" \
    --missing "$state.checkpoint" --read "$policy" &
  pids+=($!)
  old=$!
fi
sleep 3  # past the start's own writes

cpu() { awk '{print $14 + $15}' "/proc/$1/stat"; }
# Nanoseconds on a CPU, summed over the threads: far finer than the clock ticks of stat.
runtime() { cat /proc/"$1"/task/*/schedstat | awk '{n += $1} END {printf "%d", n}'; }
# Times a thread was put on a CPU, summed over the threads: its wakeups, near enough.
slices() { cat /proc/"$1"/task/*/schedstat | awk '{n += $3} END {printf "%d", n}'; }
io() { awk -v k="$1" '$1 == k":" {print $2}' "/proc/$daemon/io"; }
tick=$(getconf CLK_TCK)
if ((sites == 0)); then
  for _ in $(seq 20); do
    before=$(slices "$daemon"); sleep 1.5
    [[ $(slices "$daemon") == "$before" ]] && break
  done
fi
cpu0=$(cpu "$daemon"); run0=$(runtime "$daemon"); sl0=$(slices "$daemon")
bare0=$(runtime "$bare"); calls0=$(runtime "$calls"); old0=${old:+$(runtime "$old")}
wchar0=$(io wchar); bytes0=$(io write_bytes); t0=$(date +%s.%N)
sleep "$seconds"
cpu1=$(cpu "$daemon"); run1=$(runtime "$daemon"); sl1=$(slices "$daemon")
bare1=$(runtime "$bare"); calls1=$(runtime "$calls"); old1=${old:+$(runtime "$old")}
wchar1=$(io wchar); bytes1=$(io write_bytes); t1=$(date +%s.%N)
fsyncs=-1
if ((trace)); then
  fsyncs=$(awk -v a="$t0" -v b="$t1" '$2 + 0 >= a && $2 + 0 < b && / = 0$/' "$root/fsyncs.log" | wc -l)
fi

awk -v s="$sites" -v c0="$cpu0" -v c1="$cpu1" -v hz="$tick" -v r0="$run0" -v r1="$run1" -v t0="$t0" -v t1="$t1" \
    -v w0="$wchar0" -v w1="$wchar1" -v b0="$bytes0" -v b1="$bytes1" -v f="$fsyncs" -v tr="$trace" \
    -v s0="$sl0" -v s1="$sl1" -v fb0="$bare0" -v fb1="$bare1" -v fc0="$calls0" -v fc1="$calls1" -v fo0="${old0:--1}" -v fo1="${old1:--1}" 'BEGIN {
  span = t1 - t0; day = 86400 / span; cpu = (c1 - c0) / hz
  printf "sites %d, %.1f s measured, %s\n", s, span, tr ? "under strace (fsyncs counted)" : "no tracer (fsyncs not counted)"
  run = (r1 - r0) / 1e9
  printf "CPU (utime+stime): %.3f s, %.1f us per second; a day: %.0f s\n", cpu, cpu / span * 1e6, cpu * day
  printf "CPU (schedstat): %.4f s, %.1f us per second; a day: %.1f s\n", run, run / span * 1e6, run * day
  printf "times on a CPU: %.2f per second\n", (s1 - s0) / span
  bare = (fb1 - fb0) / 1e3 / span; calls = (fc1 - fc0) / 1e3 / span
  printf "floor, waking once a second: %.1f us per second (daemon %.2fx)\n", bare, run / span * 1e6 / bare
  printf "floor, waking once a second with the calls of a tick with nothing to change%s: %.1f us per second (daemon %.2fx)\n", (s > 0 ? " and the checkpoint every tenth second" : ""), calls, run / span * 1e6 / calls
  if (fo0 >= 0) { opens = (fo1 - fo0) / 1e3 / span
    printf "older floor, waking once a second with the opens of the tick before it stat-ed: %.1f us per second (daemon %.2fx)\n", opens, run / span * 1e6 / opens }
  printf "written (wchar): %d bytes; a day: %.2f GB\n", w1 - w0, (w1 - w0) * day / 1e9
  printf "written to disk (write_bytes): %d bytes; a day: %.2f GB\n", b1 - b0, (b1 - b0) * day / 1e9
  if (f >= 0) printf "fsyncs: %d; a day: %.0f\n", f, f * day
}'
