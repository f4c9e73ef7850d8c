#!/usr/bin/env bash
# What each new connection costs with the content filter: in a network namespace of its
# own (the machine's own rules are never touched), a local web server on loopback, the
# filter's rules and ZorvContentFilter enforcing a legacy list of "blocked.example" from a
# throwaway root. Prints, in one run:
#   connect    the median connect time to the served port 443 with the filter, and then
#              without its rules (the floor), and with connection tracking alone
#   get        the median time of a whole HTTP request for an allowed name on its own
#              connection (connect, request, answer, close), with and without
#   tls get    the same over TLS, its handshake included
#   download   1 GiB over HTTP from the local server (curl), with and without
#   cpu RATE   the filter's CPU time (its schedstat) per new connection while connections
#              to port 443 are opened and closed at RATE a second for SECONDS, and while
#              connections to port 80 each make a whole HTTP request at RATE a second;
#              beside it its floor, the same runs with ZorvFilterQueueFloor bound to the
#              queue in the filter's place: a program that answers every packet at once
#              as the filter answers one it allows, and does nothing else
#
# Usage: bench/filter-connect-cost.sh [BUILD_DIR] [SECONDS]
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
seconds=${2:-3}
# ZORV_CONNECT_FILTER=PATH measures another build of the filter beside the same client.
filter=${ZORV_CONNECT_FILTER:-$build/bin/ZorvContentFilter}
web="$build/tests/ContentFilter/zorv-test-web"
client="$build/tests/ContentFilter/zorv-test-client"
queue=7369

[[ $(id -u) = 0 ]] || { echo "needs root (a network namespace, packet rules)" >&2; exit 1; }
for tool in ip iptables-legacy openssl; do
  command -v "$tool" >/dev/null || { echo "needs $tool" >&2; exit 1; }
done
floor="$build/bin/ZorvFilterQueueFloor"
for program in "$filter" "$web" "$client" "$floor"; do
  [[ -x $program ]] || { echo "build $program first" >&2; exit 1; }
done

ns=zorv-connect-$$
work=$(mktemp -d /tmp/zorv-filter-connect-XXXXXX)
pids=()
cleanup() {
  set +e
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; done
  ip netns del "$ns" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

ip netns add "$ns"
ip -n "$ns" link set lo up
# Room for the connections left in TIME_WAIT by the paced runs.
ip netns exec "$ns" sysctl -q -w net.ipv4.ip_local_port_range="1024 65000" net.ipv4.tcp_tw_reuse=1

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
  -keyout "$work/key.pem" -out "$work/cert.pem" -days 1 -subj /CN=zorv-bench 2>/dev/null
ip netns exec "$ns" "$web" "$work/cert.pem" "$work/key.pem" 443 80 >"$work/web.out" &
pids+=($!)
for _ in $(seq 100); do grep -q ready "$work/web.out" && break; sleep 0.1; done

# Enforcing without a daemon: the configuration's legacy list, an hour to go.
mkdir -p "$work/root/etc/zorv"
printf '{"domains": ["blocked.example"], "endsAtEpoch": %s}\n' $(($(date +%s) + 3600)) \
  >"$work/root/etc/zorv/filter-configuration.json"

"$filter" --print-rules --queue "$queue" >"$work/rules.sh"
"$filter" --print-rule-removal >"$work/removal.sh"
ip netns exec "$ns" sh -e "$work/rules.sh"
ip netns exec "$ns" "$filter" --root "$work/root" --queue "$queue" 2>"$work/filter.err" &
filter_pid=$!
pids+=("$filter_pid")
for _ in $(seq 100); do grep -q "listening on packet queue" "$work/filter.err" && break; sleep 0.1; done
grep -q "listening on packet queue" "$work/filter.err" || { cat "$work/filter.err" >&2; exit 1; }

oncpu() { cut -d' ' -f1 "/proc/$1/schedstat"; }

measure() {
  connect=$(ip netns exec "$ns" "$client" connect-time 127.0.0.1 443 2000)
  get=$(ip netns exec "$ns" "$client" get-time http fine.example 80 1000)
  tls_get=$(ip netns exec "$ns" "$client" get-time tls fine.example 443 500)
  download=$(ip netns exec "$ns" curl -sS -o /dev/null -w '%{time_total}' -H 'Host: fine.example' \
    "http://127.0.0.1/zeros/1073741824")
}
measure
with=("$connect" "$get" "$tls_get" "$download")
# The CPU time of the program bound to the queue, in ns, for each run in turn.
cpu_runs() {
  local pid=$1 before after
  for rate in 1000 5000; do
    for kind in connect-rate get-rate; do
      before=$(oncpu "$pid")
      if [[ $kind = connect-rate ]]; then
        ip netns exec "$ns" "$client" connect-rate 127.0.0.1 443 "$rate" "$seconds" >/dev/null
      else
        ip netns exec "$ns" "$client" get-rate fine.example 80 "$rate" "$seconds" >/dev/null
      fi
      after=$(oncpu "$pid")
      echo "$rate $kind $((after - before))"
    done
  done
}
cpu_runs "$filter_pid" >"$work/cpu.filter"
# The floor in the filter's place, on the same queue and rules.
kill "$filter_pid"
wait "$filter_pid" 2>/dev/null || true
ip netns exec "$ns" "$floor" "$queue" 2>"$work/floor.err" &
floor_pid=$!
pids+=("$floor_pid")
for _ in $(seq 100); do grep -q listening "$work/floor.err" && break; sleep 0.1; done
grep -q listening "$work/floor.err" || { cat "$work/floor.err" >&2; exit 1; }
cpu_runs "$floor_pid" >"$work/cpu.floor"
kill "$floor_pid"
wait "$floor_pid" 2>/dev/null || true
paste -d' ' "$work/cpu.filter" "$work/cpu.floor" | while read -r rate kind ns _ _ floor_ns; do
  what="connections each with an HTTP request"
  [[ $kind = connect-rate ]] && what="connections that send nothing"
  awk -v ns="$ns" -v f="$floor_ns" -v n=$((rate * seconds)) -v r="$rate" -v what="$what" \
    'BEGIN { printf "cpu %d/s, %s: %.1f µs a connection, floor %.1f µs\n", r, what, ns / n / 1000, f / n / 1000 }'
done
ip netns exec "$ns" sh -e "$work/removal.sh"
measure
without=("$connect" "$get" "$tls_get" "$download")
# Marking new connections in the kernel needs connection tracking, which the bare
# namespace does without: one rule that only makes the kernel track them.
ip netns exec "$ns" iptables-legacy -w -A OUTPUT -m conntrack --ctstate INVALID -j RETURN
tracked=$(ip netns exec "$ns" "$client" connect-time 127.0.0.1 443 2000)
ip netns exec "$ns" iptables-legacy -w -D OUTPUT -m conntrack --ctstate INVALID -j RETURN
compare() {
  awk -v what="$1" -v a="$2" -v b="$3" -v unit="$4" -v scale="$5" \
    'BEGIN { printf "%s: %.1f %s with the filter, %.1f %s without (%.2f×)\n", what, a * scale, unit, b * scale, unit, a / b }'
}
compare connect "${with[0]}" "${without[0]}" µs 1
compare "connect beside connection tracking alone" "${with[0]}" "$tracked" µs 1
compare get "${with[1]}" "${without[1]}" µs 1
compare "tls get" "${with[2]}" "${without[2]}" µs 1
compare "download of 1 GiB" "${with[3]}" "${without[3]}" ms 1000
