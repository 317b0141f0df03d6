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
# The lists are code page 437 text with CR LF line ends. Shown on a
# terminal: every byte from 0x80 up as its character, and the two control
# bytes the lists use as the glyphs the system means (0x10, the cut marker,
# as a right-pointing triangle; 0xFB, the mark, as a check root), so that
# the columns stay aligned.
show() {
  if command -v iconv >/dev/null; then
    iconv -f CP437 -t UTF-8 "$1"
  else
    LC_ALL=C sed "s/$(printf '\373')/$(printf '\342\210\232')/g" "$1"
  fi | LC_ALL=C sed "s/$(printf '\020')/$(printf '\342\226\272')/g" | tr -d '\r'
}
echo "--- cismail.sub (summary; a subject cut to fit ends in the triangle):"
show cismail.sub
echo
echo "--- cismail.txt (listing), the marked messages (the check root):"
show cismail.txt | grep -B 1 "$(printf '\342\210\232')"
