#!/usr/bin/env bash
# Benchmarks NEB on a generated archive of about 100 MB (200,000 messages):
# the reading phases in-process, then the whole run `neb archive lists`
# beside a plain `cp` of the same file measured in the same run.
set -euo pipefail
build=$(realpath "${1:-build/release}")
messages=${MESSAGES:-200000}
work="$build/bench-data"
mkdir -p "$work"
archive="$work/archive.mes"

echo "generating $messages messages..."
"$build/bench/gen_archive" "$archive" "$messages"
ls -l "$archive" | awk '{printf "archive: %s bytes\n", $5}'

echo
echo "== reading phases (in-process)"
cp "$archive" "$work/phases.mes"
"$build/bench/table_bench" "$work/phases.mes"

echo
echo "== whole run: neb archive lists"
best_neb=""; best_cp=""
for round in 1 2 3; do
  rm -f "$work"/archive.0* "$work"/archive.txt "$work"/archive.sub "$work"/archive.tbl "$work/copy.mes"
  read -r neb_s neb_mib < <(cd "$work" && "$build/bench/timeit" "$build/neb" archive lists </dev/null 2>&1 >/dev/null | tail -n 1)
  read -r cp_s cp_mib < <("$build/bench/timeit" cp "$archive" "$work/copy.mes" 2>&1 >/dev/null | tail -n 1)
  echo "round $round: neb ${neb_s} s (peak ${neb_mib} MiB), cp ${cp_s} s"
  if [ -z "$best_neb" ] || awk "BEGIN{exit !($neb_s < $best_neb)}"; then best_neb=$neb_s; peak=$neb_mib; fi
  if [ -z "$best_cp" ] || awk "BEGIN{exit !($cp_s < $best_cp)}"; then best_cp=$cp_s; fi
done
awk -v n="$best_neb" -v c="$best_cp" -v p="$peak" 'BEGIN{
  printf "best: neb %.3f s, cp %.3f s, ratio %.2f (target <= 3), peak %.1f MiB (target < 128)\n", n, c, n / c, p }'
rm -f "$work/copy.mes" "$work/phases.mes" "$work/phases.tbl"
