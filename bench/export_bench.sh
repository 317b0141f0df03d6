#!/usr/bin/env bash
# Benchmarks neb-export on a generated archive: the mbox and the Maildir
# export beside `cat` of the same file into a new file, plain and flushed to
# disk (neb-export flushes its result before renaming it into place), and
# beside `cat` of a file as large as the mbox, flushed: the disk's share.
# Rounds alternate the commands; the medians are reported.
# usage: export_bench.sh [BUILD_DIR] [ARCHIVE]   (ROUNDS=5 by default)
set -euo pipefail
build=$(realpath "${1:-build/release}")
work="$build/bench-data"
mkdir -p "$work"
archive="${2:-$work/archive.mes}"
rounds=${ROUNDS:-5}
if [ ! -f "$archive" ]; then
  echo "generating ${MESSAGES:-200000} messages..."
  "$build/bench/gen_archive" "$archive" "${MESSAGES:-200000}"
fi

echo
echo "== neb-export beside cat of the archive"
timed() { "$build/bench/timeit" "$@" 2>&1 >/dev/null | tail -n 1; }
median() { printf '%s\n' "$@" | sort -g | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }
mbox=(); maildir=(); cat_s=(); catsync=(); sized=()
rm -f "$work/sized.src"  # left by a bench that was stopped
"$build/neb-export" --output="$work/sized.src" "$archive"  # a file the mbox's size
for round in $(seq "$rounds"); do
  rm -rf "$work/x.mbox" "$work/x.maildir" "$work/cat.out"
  sync
  read -r m m_mib _ < <(timed "$build/neb-export" --output="$work/x.mbox" "$archive")
  sync
  read -r c _ < <(timed sh -c 'cat "$1" > "$2"' sh "$archive" "$work/cat.out")
  rm -f "$work/cat.out"
  sync
  read -r cs _ < <(timed sh -c 'cat "$1" > "$2" && sync "$2"' sh "$archive" "$work/cat.out")
  rm -f "$work/cat.out"
  sync
  read -r ss _ < <(timed sh -c 'cat "$1" > "$2" && sync "$2"' sh "$work/sized.src" "$work/cat.out")
  sync
  read -r d _ < <(timed "$build/neb-export" --format=maildir --output="$work/x.maildir" "$archive")
  echo "round $round: mbox $m s (peak $m_mib MiB), maildir $d s, cat $c s, cat+sync $cs s," \
       "cat+sync of an mbox-sized file $ss s"
  mbox+=("$m"); maildir+=("$d"); cat_s+=("$c"); catsync+=("$cs"); sized+=("$ss")
done
awk -v m="$(median "${mbox[@]}")" -v d="$(median "${maildir[@]}")" -v c="$(median "${cat_s[@]}")" \
    -v s="$(median "${catsync[@]}")" -v z="$(median "${sized[@]}")" 'BEGIN{
  printf "median: mbox %.3f s: %.2f times cat (%.3f s), %.2f times cat+sync (%.3f s),\n", m, m / c, c, m / s, s
  printf "        %.2f times cat+sync of a file the size of the mbox (%.3f s)\n", m / z, z
  printf "        maildir %.3f s, %.1f times cat\n", d, d / c }'
rm -rf "$work/x.mbox" "$work/x.maildir" "$work/cat.out" "$work/sized.src"
