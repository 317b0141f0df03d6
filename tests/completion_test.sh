#!/usr/bin/env bash
# Checks the bash completion for neb: what it offers for the file name, the
# option words and the directory after output= and work=.
set -u
export LC_ALL=C
. "$1"
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
cd "$dir" || exit 1
touch cismail.mes OLD.MSG notes.txt
mkdir mail
failures=0

# Completes `line` (the cursor at its end) and compares the sorted offers.
expect() {
  local line=$1 want=$2
  COMP_LINE=$line COMP_POINT=${#line}
  _neb
  local got
  got=$(printf '%s\n' "${COMPREPLY[@]}" | sort | paste -sd ' ')
  if [[ $got != "$want" ]]; then
    echo "for '$line': got '$got', want '$want'"
    failures=$((failures + 1))
  fi
}

expect 'neb ' 'OLD.MSG cismail.mes mail'
expect 'neb ci' 'cismail.mes'
expect 'neb cismail ' 'cleanup debug lists output= quiet replace update work='
expect 'neb cismail li' 'lists'
expect 'neb cismail lists re' 'replace'
expect 'neb cismail output=' 'mail/'
expect 'neb cismail work=ma' 'mail/'
expect 'neb cismail debug ou' 'output='
exit $((failures > 0))
