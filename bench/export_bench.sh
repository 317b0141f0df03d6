#!/usr/bin/env bash
# Benchmarks neb-export on a generated archive: the mbox and the Maildir
# export beside `cat` of the same file into a new file, plain and flushed to
# disk (neb-export flushes its result before renaming it into place).
# usage: export_bench.sh [BUILD_DIR] [ARCHIVE]
set -euo pipefail
build=$(realpath "${1:-build/release}")
work="$build/bench-data"
mkdir -p "$work"
archive="${2:-$work/archive.mes}"
if [ ! -f "$archive" ]; then
  echo "generating ${MESSAGES:-200000} messages..."
  "$build/bench/gen_archive" "$archive" "${MESSAGES:-200000}"
fi

echo
echo "== neb-export beside cat of the archive"
timed() { "$build/bench/timeit" "$@" 2>&1 >/dev/null | tail -n 1; }
best() { if [ -z "$1" ] || awk "BEGIN{exit !($2 < $1)}"; then echo "$2"; else echo "$1"; fi; }
b_mbox=""; b_maildir=""; b_cat=""; b_catsync=""
for round in 1 2 3; do
  rm -rf "$work/x.mbox" "$work/x.maildir" "$work/cat.out"
  sync
  read -r mbox_s mbox_mib < <(timed "$build/neb-export" --output="$work/x.mbox" "$archive")
  sync
  read -r cat_s _ < <(timed sh -c 'cat "$1" > "$2"' sh "$archive" "$work/cat.out")
  rm -f "$work/cat.out"
  sync
  read -r catsync_s _ < <(timed sh -c 'cat "$1" > "$2" && sync "$2"' sh "$archive" "$work/cat.out")
  sync
  read -r maildir_s _ < <(timed "$build/neb-export" --format=maildir --output="$work/x.maildir" "$archive")
  echo "round $round: mbox ${mbox_s} s (peak ${mbox_mib} MiB), maildir ${maildir_s} s," \
       "cat ${cat_s} s, cat+sync ${catsync_s} s"
  b_mbox=$(best "$b_mbox" "$mbox_s"); b_maildir=$(best "$b_maildir" "$maildir_s")
  b_cat=$(best "$b_cat" "$cat_s"); b_catsync=$(best "$b_catsync" "$catsync_s")
done
awk -v m="$b_mbox" -v d="$b_maildir" -v c="$b_cat" -v s="$b_catsync" 'BEGIN{
  printf "best: mbox %.3f s, cat %.3f s, ratio %.2f (target <= 3); cat+sync %.3f s, ratio %.2f\n", m, c, m / c, s, m / s
  printf "      maildir %.3f s, %.2f times cat\n", d, d / c }'
rm -rf "$work/x.mbox" "$work/x.maildir" "$work/cat.out"
