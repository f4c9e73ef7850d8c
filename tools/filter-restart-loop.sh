#!/bin/sh
# Runs ZorvContentFilter as its systemd unit app.zorv.lockdown.filter.service does, for a
# machine (or a network namespace) where no systemd runs: the rules loaded before each
# start (ExecStartPre), and after each end "--remove-rules --keep-after-failure"
# (ExecStopPost) with SERVICE_RESULT set as systemd sets it, so that the rules stay after
# a death and go after a clean exit; the next start ZORV_RESTART_SEC seconds (default
# 0.1, the unit's RestartSec) after any end, however the filter ended (Restart=always, no
# start limit). SIGTERM or SIGINT stops the filter with SIGTERM, removes the rules and
# ends the loop. SIGHUP is passed on to the filter, which runs its installed program
# afresh in its own process (the unit's reload): the loop sees no end, and the rules stay.
#
#   tools/filter-restart-loop.sh FILTER [--root DIR] [--queue N]
#
# Each start is announced on standard error as "filter-restart-loop: started PID", beside
# the filter's own lines.
set -u
[ $# -ge 1 ] || { echo "usage: $0 FILTER [--root DIR] [--queue N]" >&2; exit 2; }
filter=$1
shift
restart=${ZORV_RESTART_SEC:-0.1}

# The rules must feed the queue the filter reads.
queue=
previous=
for argument in "$@"; do
  [ "$previous" = --queue ] && queue=$argument
  previous=$argument
done

stopping=0
pid=
stop() {
  stopping=1
  [ -n "$pid" ] && kill -TERM "$pid" 2>/dev/null
}
trap stop TERM INT
trap '[ -n "$pid" ] && kill -HUP "$pid" 2>/dev/null' HUP

while [ "$stopping" = 0 ]; do
  if "$filter" --load-rules ${queue:+--queue "$queue"}; then
    "$filter" "$@" </dev/null &
    pid=$!
    [ "$stopping" = 1 ] && kill -TERM "$pid"
    echo "filter-restart-loop: started $pid" >&2
    # A signal ends the wait early: wait again until the filter is really gone.
    status=
    while kill -0 "$pid" 2>/dev/null || [ -z "$status" ]; do
      wait "$pid"
      status=$?
    done
    pid=
    # What systemd passes ExecStopPost: a clean exit is "success", a signal "signal".
    if [ "$status" = 0 ]; then
      result=success
    elif [ "$status" -gt 128 ]; then
      result=signal
    else
      result=exit-code
    fi
  else
    result=exit-code
  fi
  [ "$stopping" = 0 ] && SERVICE_RESULT=$result "$filter" --remove-rules --keep-after-failure
  [ "$stopping" = 0 ] && sleep "$restart"
done
# Stopped: whatever the filter's end, and whatever a death left, the rules go.
"$filter" --remove-rules
exit 0
