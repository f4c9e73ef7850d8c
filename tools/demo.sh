#!/usr/bin/env bash
# What can be shown today: a lockdown record built from typed sites and judged with
# this machine's real clocks. The daemon that enforces it comes next.
set -euo pipefail
bin=${1:-build/bin}
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT

echo "$ zorv-record new 90 'HTTPS://WWW.Example.com:8080/feed?x=1' news.ycombinator.com www.com 'not a site'"
"$bin/zorv-record" new 90 'HTTPS://WWW.Example.com:8080/feed?x=1' news.ycombinator.com www.com 'not a site' \
  | tee "$dir/lockdown.json"
echo
echo "$ zorv-record status lockdown.json"
"$bin/zorv-record" status "$dir/lockdown.json"
sleep 2
echo "$ zorv-record status lockdown.json   # two seconds later"
"$bin/zorv-record" status "$dir/lockdown.json"
