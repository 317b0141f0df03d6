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
cat cismail.sub
