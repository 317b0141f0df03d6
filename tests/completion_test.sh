#!/usr/bin/env bash
# Checks the bash completions for neb and neb-export: what they offer for the
# file name, the option words, the formats and the paths after "=".
set -u
export LC_ALL=C
completions=$1
. "$completions/neb"
. "$completions/neb-export"
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
cd "$dir" || exit 1
touch cismail.mes OLD.MSG notes.txt
mkdir mail
failures=0

# Completes `line` (the cursor at its end) with `function` and compares the
# sorted offers.
expect_from() {
  local function=$1 line=$2 want=$3
  COMP_LINE=$line COMP_POINT=${#line}
  "$function"
  local got
  got=$(printf '%s\n' "${COMPREPLY[@]}" | sort | paste -sd ' ')
  if [[ $got != "$want" ]]; then
    echo "for '$line': got '$got', want '$want'"
    failures=$((failures + 1))
  fi
}
expect() { expect_from _neb "$@"; }
expect_export() { expect_from _neb_export "$@"; }

expect 'neb ' 'OLD.MSG cismail.mes mail'
expect 'neb ci' 'cismail.mes'
expect 'neb cismail ' 'cleanup debug lists output= quiet replace update work='
expect 'neb cismail li' 'lists'
expect 'neb cismail lists re' 'replace'
expect 'neb cismail output=' 'mail/'
expect 'neb cismail work=ma' 'mail/'
expect 'neb cismail debug ou' 'output='

expect_export 'neb-export ' 'OLD.MSG cismail.mes mail'
expect_export 'neb-export -' '--format= --help --output= --version'
expect_export 'neb-export --f' '--format='
expect_export 'neb-export --format=' 'html maildir mbox'
expect_export 'neb-export --format=mb' 'mbox'
expect_export 'neb-export --format=maildir --output=n' 'notes.txt'
expect_export 'neb-export --format=maildir ci' 'cismail.mes'
# Every format the program names in its help is offered.
if [[ -n ${NEB_EXPORT:-} ]]; then
  for format in $("$NEB_EXPORT" --help | sed -n 's/^  --format=\([a-z]*\) .*/\1/p'); do
    expect_export "neb-export --format=$format" "$format"
  done
fi
exit $((failures > 0))
