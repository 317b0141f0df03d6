#!/usr/bin/env bash
# `make check`: builds the test preset (its log kept in build/test/build.log,
# shown only when the build fails), then runs every CTest test and shows one
# short line for each, the summary, and then the whole output of each test
# that failed.
set -uo pipefail
cd "$(dirname "$0")/.."
log=build/test/build.log
mkdir -p build/test
echo "building the tests (log: $log)"
if ! { cmake --preset test && cmake --build --preset test; } >"$log" 2>&1; then
  cat "$log"
  echo "make check: the build failed"
  exit 1
fi

width=100
failed_output=$(mktemp)
trap 'rm -f "$failed_output"' EXIT
# ctest's own lines: "  3/492 Test   #8: Name ......   Passed    0.04 sec".
result='^ *([0-9]+/[0-9]+) +Test +#[0-9]+: (.*[^ .]) \.+ *(.*[^ ]) +([0-9.]+) sec$'
in_failure=0
shorten() {
  local count=$1 name=$2 status=$3 secs=$4
  local line
  line=$(printf '%9s %-8s %6ss  %s' "$count" "$status" "$secs" "$name")
  if (( ${#line} > width )); then line="${line:0:width-3}..."; fi
  printf '%s\n' "$line"
}
ctest --preset test 2>&1 | {
  summary=0
  while IFS= read -r line; do
    if (( summary )) || [[ $line =~ ^[0-9]+%\ tests\ passed ]]; then
      summary=1
      # The failed tests' output follows below, so no advice to run them again.
      [[ $line == Use\ \"--rerun-failed* ]] || printf '%s\n' "$line"
    elif [[ $line =~ $result ]]; then
      status=${BASH_REMATCH[3]#\*\*\*}
      shorten "${BASH_REMATCH[1]}" "${BASH_REMATCH[2]%%  # GetParam()*}" "$status" \
        "${BASH_REMATCH[4]}"
      in_failure=0
      if [[ $status != Passed ]]; then
        in_failure=1
        printf '\n===== %s (%s)\n' "${BASH_REMATCH[2]}" "$status" >>"$failed_output"
      fi
    elif [[ $line =~ ^\ +Start\ +[0-9]+: ]]; then
      in_failure=0
    elif (( in_failure )); then
      printf '%s\n' "$line" >>"$failed_output"
    elif [[ $line == "Internal ctest changing"* || $line == "Test project "* || -z $line ]]; then
      :
    else
      printf '%s\n' "$line"
    fi
  done
}
status=${PIPESTATUS[0]}
if [[ -s $failed_output ]]; then
  echo
  echo "Output of the failed tests:"
  cat "$failed_output"
fi
exit "$status"
