#!/usr/bin/env bash
# Runs neb on a fresh copy of the shipped sample archive, never on the
# committed file, and shows what it left behind.
set -euo pipefail
neb=$(realpath "${1:-build/release/neb}")
root=$(cd "$(dirname "$0")/.." && pwd)
demo="$root/build/demo"
rm -rf "$demo"
mkdir -p "$demo"
cp "$root/samples/cismail.mes" "$demo/cismail.mes"
cd "$demo"
"$neb" cismail lists update cleanup </dev/null
echo
echo "--- files in $demo:"
ls -l
echo
echo "--- cismail.sub (summary):"
# The lists are code page 437 text with CR LF line ends.
if command -v iconv >/dev/null; then
  iconv -f CP437 -t UTF-8 cismail.sub | tr -d '\r'
else
  tr -d '\r' < cismail.sub
fi
