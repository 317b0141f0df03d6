#!/usr/bin/env bash
# Benchmarks NEB on a generated archive of about 100 MB (200,000 messages):
# the phases in-process, then the whole run `neb archive lists`
# beside a plain `cp` of the same file and the bare file work of the run,
# measured in the same rounds.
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
echo "== phases (in-process)"
cp "$archive" "$work/phases.mes"
sync
"$build/bench/table_bench" "$work/phases.mes"

echo
echo "== whole run: neb archive lists"
echo "   beside cp of the archive, and the bare file work of the run (io_floor:"
echo "   the input read twice, files the size of neb's written, nothing else)"
best_neb=""; best_cp=""; best_floor=""
for round in 1 2 3; do
  rm -f "$work"/archive.0* "$work"/archive.txt "$work"/archive.sub "$work"/archive.tbl "$work/copy.mes"
  sync  # earlier rounds' writes are not written back during this one
  read -r neb_s neb_mib < <(cd "$work" && "$build/bench/timeit" "$build/neb" archive lists </dev/null 2>&1 >/dev/null | tail -n 1)
  sync
  read -r cp_s cp_mib < <("$build/bench/timeit" cp "$archive" "$work/copy.mes" 2>&1 >/dev/null | tail -n 1)
  sizes=$(stat -c %s "$work"/archive.001 "$work"/archive.tbl "$work"/archive.txt "$work"/archive.sub)
  sync
  # shellcheck disable=SC2086 # one argument per size
  read -r floor_s floor_mib < <("$build/bench/timeit" "$build/bench/io_floor" "$archive" "$work/floor." $sizes 2>&1 | tail -n 1)
  rm -f "$work"/floor.*
  echo "round $round: neb ${neb_s} s (peak ${neb_mib} MiB), cp ${cp_s} s, io_floor ${floor_s} s"
  if [ -z "$best_neb" ] || awk "BEGIN{exit !($neb_s < $best_neb)}"; then best_neb=$neb_s; peak=$neb_mib; fi
  if [ -z "$best_cp" ] || awk "BEGIN{exit !($cp_s < $best_cp)}"; then best_cp=$cp_s; fi
  if [ -z "$best_floor" ] || awk "BEGIN{exit !($floor_s < $best_floor)}"; then best_floor=$floor_s; fi
done
awk -v n="$best_neb" -v c="$best_cp" -v f="$best_floor" -v p="$peak" 'BEGIN{
  printf "best: neb %.3f s, cp %.3f s: neb takes %.2f times as long as cp; peak %.1f MiB\n", n, c, n / c, p
  printf "      io_floor %.3f s: %.2f times cp before any parsing or sorting\n", f, f / c }'
rm -f "$work/copy.mes" "$work"/phases.*
bash "$(dirname "$0")/export_bench.sh" "$build" "$archive"  # neb-export
