#!/usr/bin/env bash
# Checks the shipped manuals: NEB.DOC keeps its CR LF line ends (DOS users
# read it with `type`), and neb.1 has every section a user looks for.
set -u
root=$1
failures=0
fail() { echo "$*"; failures=$((failures + 1)); }

doc="$root/NEB.DOC"
[[ -s $doc ]] || fail "NEB.DOC is missing or empty"
# Every line feed must follow a carriage return, and the file must end
# with one.
bare=$(LC_ALL=C grep -c $'[^\r]$' "$doc")
empty=$(LC_ALL=C grep -c '^$' "$doc")
[[ $bare == 0 && $empty == 0 ]] || fail "NEB.DOC has lines without CR LF"
[[ $(tail -c 2 "$doc" | od -An -c | tr -d ' ') == '\r\n' ]] || fail "NEB.DOC does not end with CR LF"

for section in NAME SYNOPSIS OPTIONS FILES 'EXIT STATUS' ENVIRONMENT EXAMPLES BUGS; do
  grep -Eqx "\.SH \"?$section\"?" "$root/neb.1" || fail "neb.1 has no section $section"
done
# As the page spells them (roff writes a hyphen as \-).
for word in NEB_DRIVES SOURCE_DATE_EPOCH '\-\-help' '\-\-version' NEB.DOC; do
  grep -qF -- "$word" "$root/neb.1" || fail "neb.1 never mentions $word"
done
exit $((failures > 0))
