#!/usr/bin/env bash
# What the real daemon costs at rest: started in a throwaway root (nothing on this machine
# is touched), left for a minute with a lockdown of SITES sites (0: none), and measured from
# outside: CPU seconds from /proc/PID/stat, bytes written from /proc/PID/io, fsyncs counted
# by strace. Usage: bench/daemon-cost.sh [BIN_DIR] [SITES] [SECONDS]
set -euo pipefail
bin=$(cd "${1:-build/bin}" && pwd)
sites=${2:-1000}
seconds=${3:-60}
root=$(mktemp -d /tmp/zorv-cost-XXXXXX)
tracer=
cleanup() {
  if [[ -n "$tracer" ]]; then kill "$tracer" 2>/dev/null || true; wait "$tracer" 2>/dev/null || true; fi
  rm -rf "$root"
}
trap cleanup EXIT

mkdir -p "$root/etc"
printf '127.0.0.1\tlocalhost\n::1\tlocalhost\n' >"$root/etc/hosts"
strace -f --seccomp-bpf -qq -ttt -e trace=fsync,fdatasync,sync_file_range -o "$root/fsyncs.log" \
  "$bin/ZorvLockdownHelper" --root "$root" >>"$root/daemon.log" 2>&1 &
tracer=$!
zorvctl() { "$bin/zorvctl" --root "$root" "$@"; }
for _ in $(seq 100); do zorvctl status >/dev/null 2>&1 && break; sleep 0.1; done
daemon=$(cat "/proc/$tracer/task/$tracer/children" | awk '{print $1}')
if ((sites > 0)); then
  mapfile -t list < <(seq -f 'site-%g.example.com' 1 "$sites")
  zorvctl start 86400 "${list[@]}" >/dev/null
fi
sleep 3  # past the start's own writes

cpu() { awk '{print $14 + $15}' "/proc/$daemon/stat"; }
# Nanoseconds on a CPU, summed over the threads: far finer than the clock ticks of stat.
runtime() { cat /proc/"$daemon"/task/*/schedstat | awk '{n += $1} END {printf "%d", n}'; }
io() { awk -v k="$1" '$1 == k":" {print $2}' "/proc/$daemon/io"; }
tick=$(getconf CLK_TCK)
cpu0=$(cpu); run0=$(runtime); wchar0=$(io wchar); bytes0=$(io write_bytes); t0=$(date +%s.%N)
sleep "$seconds"
cpu1=$(cpu); run1=$(runtime); wchar1=$(io wchar); bytes1=$(io write_bytes); t1=$(date +%s.%N)
fsyncs=$(awk -v a="$t0" -v b="$t1" '$2 + 0 >= a && $2 + 0 < b && / = 0$/' "$root/fsyncs.log" | wc -l)

awk -v s="$sites" -v c0="$cpu0" -v c1="$cpu1" -v hz="$tick" -v r0="$run0" -v r1="$run1" -v t0="$t0" -v t1="$t1" \
    -v w0="$wchar0" -v w1="$wchar1" -v b0="$bytes0" -v b1="$bytes1" -v f="$fsyncs" 'BEGIN {
  span = t1 - t0; day = 86400 / span; cpu = (c1 - c0) / hz
  printf "sites %d, %.1f s measured\n", s, span
  run = (r1 - r0) / 1e9
  printf "CPU (utime+stime): %.3f s, %.1f us per second; a day: %.0f s\n", cpu, cpu / span * 1e6, cpu * day
  printf "CPU (schedstat): %.4f s, %.1f us per second; a day: %.1f s\n", run, run / span * 1e6, run * day
  printf "written (wchar): %d bytes; a day: %.2f GB\n", w1 - w0, (w1 - w0) * day / 1e9
  printf "written to disk (write_bytes): %d bytes; a day: %.2f GB\n", b1 - b0, (b1 - b0) * day / 1e9
  printf "fsyncs: %d; a day: %.0f\n", f, f * day
}'
