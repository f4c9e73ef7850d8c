#!/usr/bin/env bash
# How long a killed content filter leaves new connections uninspected under its service's
# restart policy. Everything runs in a network namespace of its own (the machine's own
# rules are never touched): a local TLS server on loopback, the real daemon publishing a
# lockdown of "blocked.example" in a throwaway root, and ZorvContentFilter run as its unit
# runs it: where systemd runs, as a transient unit with the unit's properties; elsewhere
# under tools/filter-restart-loop.sh, which does what the unit describes after a death
# (ExecStopPost "--remove-rules --keep-after-failure", which keeps the rules after a
# death, RestartSec 100 ms, ExecStartPre "--load-rules", which leaves rules already ours
# alone, ExecStart).
#
# A probe opens a TLS connection to the blocked name every 2 ms, each with a 1-second
# limit, and notes when each started and whether its handshake completed. The filter is
# killed with SIGKILL KILLS times, each once the filter before it has stopped a
# connection. For each kill this prints, in ms from the kill:
#   through    the start of the last connection whose handshake completed (the end of the
#              window in which blocked connections got through; 0 when none did)
#   listening  the new filter's line "Zorv filter: listening on packet queue N"
# and then the minimum, median and maximum of each. A connection that gets through while a
# filter has been up for 50 ms or more is no part of the gap: it is counted apart, as what
# it is, a blocked connection the running filter let through.
#
# With ZORV_GAP_SIGNAL=HUP each "kill" is the reload a reinstall makes instead: the filter
# runs its program afresh in its own process, its rules in place, and the gap is the time
# until the new program has bound the queue again.
#
# Usage: bench/filter-restart-gap.sh [BUILD_BIN_DIR] [KILLS]
# (ZORV_GAP_KEEP=DIR keeps the raw timings: kills, the stamped lines, the probe's lines.)
set -euo pipefail
bin=$(cd "${1:-build/bin}" && pwd)
kills=${2:-20}
signal=${ZORV_GAP_SIGNAL:-KILL}
here=$(cd "$(dirname "$0")/.." && pwd)
filter="$bin/ZorvContentFilter"
queue=7368
port=443
name=blocked.example

[[ $(id -u) = 0 ]] || { echo "needs root (a network namespace, packet rules)" >&2; exit 1; }
for tool in ip iptables-legacy openssl python3; do
  command -v "$tool" >/dev/null || { echo "needs $tool" >&2; exit 1; }
done

ns=zorv-gap-$$
work=$(mktemp -d /tmp/zorv-filter-gap-XXXXXX)
root="$work/root"
unit=zorv-filter-gap-$$
pids=()
with_systemd=
[[ -d /run/systemd/system ]] && command -v systemd-run >/dev/null && with_systemd=yes

cleanup() {
  set +e
  # ZORV_GAP_KEEP=DIR keeps the raw timings there.
  [[ -n "${ZORV_GAP_KEEP:-}" ]] && mkdir -p "$ZORV_GAP_KEEP" &&
    cp "$work/kills" "$work/events" "$work/probe" "$ZORV_GAP_KEEP/" 2>/dev/null
  if [[ -n "$with_systemd" ]]; then
    systemctl stop "$unit.service" 2>/dev/null
    systemctl reset-failed "$unit.service" 2>/dev/null
  fi
  # The loop first: stopped, it stops its filter and takes the rules away.
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    kill "${pids[i]}" 2>/dev/null
    wait "${pids[i]}" 2>/dev/null
  done
  ip netns del "$ns" 2>/dev/null
  rm -rf "$work"
  return 0
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# Started directly, never through a function: `ip netns exec` becomes the program, so the
# process id noted is the one to stop.
ip netns add "$ns"
ip netns exec "$ns" ip link set lo up

# The server: one thread a connection, so a connection the filter resets on the client's
# side (its server half stays open) holds up no other.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 \
  -subj /CN=zorv-gap -keyout "$work/key.pem" -out "$work/cert.pem" 2>/dev/null
cat >"$work/server.py" <<'EOF'
import socket, socketserver, ssl, sys
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(sys.argv[1], sys.argv[2])
class Handler(socketserver.BaseRequestHandler):
    def handle(self):
        self.request.settimeout(2)
        try:
            with context.wrap_socket(self.request, server_side=True) as tls:
                tls.recv(1)
        except (OSError, ssl.SSLError):
            pass
class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 1024
with Server(("127.0.0.1", int(sys.argv[3])), Handler) as server:
    print("ready", flush=True)
    server.serve_forever()
EOF
# The probe: one line a connection, "START END OUTCOME PORT" (seconds since 1970, the
# connection's own port).
cat >"$work/probe.py" <<'EOF'
import socket, ssl, sys, threading, time
name, port = sys.argv[1], int(sys.argv[2])
context = ssl.create_default_context()
context.check_hostname = False
context.verify_mode = ssl.CERT_NONE
lock = threading.Lock()
slots = threading.BoundedSemaphore(64)
def attempt():
    start = time.time()
    outcome = "through"
    local = 0
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=1.0) as raw:
            local = raw.getsockname()[1]
            with context.wrap_socket(raw, server_hostname=name):
                pass
    except ConnectionResetError:
        outcome = "reset"
    except (socket.timeout, TimeoutError):
        outcome = "timeout"
    except (OSError, ssl.SSLError):
        outcome = "failed"
    with lock:
        print(f"{start:.6f} {time.time():.6f} {outcome} {local}", flush=True)
    slots.release()
while True:
    slots.acquire()
    threading.Thread(target=attempt, daemon=True).start()
    time.sleep(0.002)
EOF
ip netns exec "$ns" python3 "$work/server.py" "$work/cert.pem" "$work/key.pem" "$port" >"$work/server.out" 2>&1 &
pids+=($!)
for _ in $(seq 100); do grep -q ready "$work/server.out" 2>/dev/null && break; sleep 0.05; done
grep -q ready "$work/server.out" || { echo "the TLS server did not start" >&2; exit 1; }

# The lockdown, published by the real daemon inside the throwaway root.
mkdir -p "$root/etc"
printf '127.0.0.1\tlocalhost\n' >"$root/etc/hosts"
"$bin/ZorvLockdownHelper" --root "$root" >>"$work/daemon.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do "$bin/zorvctl" --root "$root" status >/dev/null 2>&1 && break; sleep 0.1; done
"$bin/zorvctl" --root "$root" start 3600 "$name" >/dev/null
for _ in $(seq 100); do
  [[ -n $(find "$root" -name filter-policy.json 2>/dev/null) ]] && break
  sleep 0.05
done

# Every line of the filter's service, stamped as it arrives.
stamp() { while IFS= read -r line; do printf '%s %s\n' "$EPOCHREALTIME" "$line"; done; }
events="$work/events"
: >"$events"
if [[ -n "$with_systemd" ]]; then
  how="a transient systemd unit (Restart=always, RestartSec=100ms)"
  : >"$work/filter.err"
  tail -n +1 -F "$work/filter.err" 2>/dev/null | stamp >>"$events" &
  pids+=($!)
  systemd-run --quiet --unit "$unit" --property=Type=notify --property=NotifyAccess=main \
    --property=WatchdogSec=5s \
    --property=NetworkNamespacePath="/run/netns/$ns" \
    --property=StartLimitIntervalSec=0 --property=Restart=always --property=RestartSec=100ms \
    --property=ExecStartPre="$filter --load-rules --queue $queue" \
    --property=ExecStopPost="$filter --remove-rules --keep-after-failure" \
    --property=StandardError="append:$work/filter.err" \
    "$filter" --root "$root" --queue "$queue"
  filter_pid() { systemctl show --property=MainPID --value "$unit.service"; }
else
  how="tools/filter-restart-loop.sh (no systemd here), RestartSec 100 ms"
  ip netns exec "$ns" "$here/tools/filter-restart-loop.sh" "$filter" --root "$root" --queue "$queue" \
    2> >(stamp >>"$events") &
  pids+=($!)
  filter_pid() {
    grep -o 'filter-restart-loop: started [0-9]*' "$events" | tail -n 1 | awk '{print $3}'
  }
fi

listening() { grep -c "listening on packet queue $queue" "$events" || true; }
wait_listening() {  # COUNT
  for _ in $(seq 400); do (($(listening) >= $1)) && return 0; sleep 0.025; done
  echo "the filter did not start (again):" >&2
  cat "$events" >&2
  exit 1
}
wait_listening 1

ip netns exec "$ns" python3 "$work/probe.py" "$name" "$port" >"$work/probe" 2>/dev/null &
pids+=($!)
# Once the filter has stopped a connection that started after `since`.
wait_stopping() {  # SINCE
  for _ in $(seq 400); do
    awk -v t="$1" '$1 > t && $3 == "reset" {found = 1} END {exit !found}' "$work/probe" && return 0
    sleep 0.025
  done
  echo "the filter does not stop $name" >&2
  exit 1
}
wait_stopping "$EPOCHREALTIME"

: >"$work/kills"
for ((k = 1; k <= kills; k++)); do
  pid=$(filter_pid)
  [[ -n "$pid" && "$pid" != 0 ]] || { echo "no filter running" >&2; exit 1; }
  at=$EPOCHREALTIME
  kill -"$signal" "$pid"
  echo "$at" >>"$work/kills"
  wait_listening $((k + 1))
  wait_stopping "$at"
  sleep 0.2
done
sleep 1.2 # the last connections' limit

awk -v n="$kills" -v how="$how" -v ev="$events" -v q="$queue" '
  FILENAME == ARGV[1] { kill[++k] = $1; next }
  FILENAME == ARGV[2] { if ($0 ~ "listening on packet queue " q) up[++u] = $1; next }
  { start[++p] = $1; end[p] = $2; outcome[p] = $3 }
  function sorted(a, m,   i, j, t) {
    for (i = 2; i <= m; i++) for (j = i; j > 1 && a[j - 1] > a[j]; j--) { t = a[j]; a[j] = a[j - 1]; a[j - 1] = t }
  }
  function report(label, a, m) {
    sorted(a, m)
    printf "%-10s min %6.1f  median %6.1f  max %6.1f ms\n", label, a[1], (m % 2 ? a[(m + 1) / 2] : (a[m / 2] + a[m / 2 + 1]) / 2), a[m]
  }
  END {
    for (i = 1; i <= k; i++) {
      next_kill = i < k ? kill[i + 1] : 1e18
      listen[i] = -1
      for (j = 1; j <= u; j++) if (up[j] > kill[i]) { listen[i] = (up[j] - kill[i]) * 1000; break }
      through[i] = 0
      for (j = 1; j <= p; j++) {
        if (outcome[j] != "through" || end[j] < kill[i] || end[j] >= next_kill) continue
        gap = (start[j] - kill[i]) * 1000
        # Begun 50 ms or more after the new filter was up: not the restart gap.
        if (listen[i] >= 0 && gap > listen[i] + 50) { late++; continue }
        if (gap > through[i]) through[i] = gap
      }
      printf "kill %2d: through %6.1f ms, listening %6.1f ms\n", i, through[i], listen[i]
      if (through[i] > 0) got++
    }
    for (j = 1; j <= p; j++) if (outcome[j] == "through") passed++
    printf "%d kills under %s; %d probe connections, %d through the gaps (%d of the kills let one through)\n", k, how, p, passed, got
    if (late) printf "%d connections to the blocked name got through 50 ms or more after a new filter was up\n", late
    report("through", through, k)
    report("listening", listen, k)
  }' "$work/kills" "$events" "$work/probe"
exit 0
