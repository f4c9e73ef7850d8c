#!/usr/bin/env bash
# Runs ctest in a build folder, then names each test that skipped and the reason it gave:
# ctest itself prints no more than "***Skipped". Exits with ctest's own status.
#
#   run-tests.sh BUILD_DIR [CTEST_ARGUMENTS...]
#
# A skipped test says why in its last line that starts "skipped: " (the test programs'
# main writes one when a whole suite skipped; the test scripts do the same).
set -uo pipefail
build=$1
shift
logs="$build/Testing/Temporary"
# ctest lists the tests that did not run, skipped ones among them, but leaves the list of
# an earlier run in place when none of this run's skip.
rm -f -- "$logs/LastTestsDisabled.log"
ctest --test-dir "$build" "$@"
status=$?

skipped=()
if [[ -f $logs/LastTestsDisabled.log ]]; then
  while IFS= read -r line; do
    [[ -n $line ]] && skipped+=("${line#*:}")
  done <"$logs/LastTestsDisabled.log"
fi
if ((${#skipped[@]} > 0)); then
  echo
  echo "Skipped, and why:"
  for name in "${skipped[@]}"; do
    reason=$(awk -v name="$name" '
      $0 ~ /^[0-9]+\/[0-9]+ Testing: / { sub(/^[0-9]+\/[0-9]+ Testing: /, ""); mine = ($0 == name); output = 0; next }
      mine && /^Output:$/ { output = 1; next }
      mine && /^<end of output>$/ { output = 0; next }
      mine && output && /^skipped: / { reason = substr($0, 10) }
      END { print reason }' "$logs/LastTest.log")
    printf '  %s: %s\n' "$name" "${reason:-it gave no reason}"
  done
fi
exit "$status"
