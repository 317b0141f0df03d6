#!/usr/bin/env bash
# Benchmarks neb-export on a generated archive against the same work done
# plainly. neb-export flushes its result before it renames it into place, so
# the yardsticks flush too: for mbox a flushed copy of a file of the mbox's
# size (dd conv=fsync), for Maildir maildir_floor, which creates, writes and
# renames as many files of the same sizes and flushes once; the web archive
# is set against the mbox export. Rounds alternate the commands; the medians
# are reported, then the search latency of the web archive in headless
# Chromium (when chromium, chromedriver and selenium are there).
# usage: export_bench.sh [BUILD_DIR] [ARCHIVE]   (ROUNDS=5 by default)
set -euo pipefail
build=$(realpath "${1:-build/release}")
here=$(dirname "$(realpath "$0")")
work="$build/bench-data"
mkdir -p "$work"
archive="${2:-$work/archive.mes}"
rounds=${ROUNDS:-5}
if [ ! -f "$archive" ]; then
  echo "generating ${MESSAGES:-200000} messages..."
  "$build/bench/gen_archive" "$archive" "${MESSAGES:-200000}"
fi

echo
echo "== neb-export beside the same work done plainly"
timed() { "$build/bench/timeit" "$@" 2>&1 >/dev/null | tail -n 1; }
median() { printf '%s\n' "$@" | sort -g | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }
clean() { rm -rf "$work/x.mbox" "$work/x.maildir" "$work/x-html" "$work/dd.out" "$work/floor.maildir"; }
mbox=(); maildir=(); html=(); dd_s=(); floor=()
clean
# Yardsticks the size of the results: a file as large as the mbox, and the
# sizes of the Maildir's files.
rm -f "$work/sized.src"  # left by a bench that was stopped
"$build/neb-export" --output="$work/sized.src" "$archive"
"$build/neb-export" --format=maildir --output="$work/sizes.maildir" "$archive"
find "$work/sizes.maildir/cur" -type f -printf '%s\n' >"$work/maildir.sizes"
rm -rf "$work/sizes.maildir"
for round in $(seq "$rounds"); do
  clean
  sync
  read -r m m_mib _ < <(timed "$build/neb-export" --output="$work/x.mbox" "$archive")
  sync
  read -r h h_mib _ < <(timed "$build/neb-export" --format=html --output="$work/x-html" "$archive")
  sync
  read -r s _ < <(timed dd if="$work/sized.src" of="$work/dd.out" bs=1M conv=fsync status=none)
  sync
  read -r d _ < <(timed "$build/neb-export" --format=maildir --output="$work/x.maildir" "$archive")
  sync
  read -r f _ < <(timed "$build/bench/maildir_floor" "$work/floor.maildir" "$work/maildir.sizes")
  echo "round $round: mbox $m s (peak $m_mib MiB), html $h s (peak $h_mib MiB), dd+fsync $s s," \
       "maildir $d s, maildir floor $f s"
  mbox+=("$m"); html+=("$h"); dd_s+=("$s"); maildir+=("$d"); floor+=("$f")
  [ "$round" = "$rounds" ] || rm -rf "$work/x-html"
done
index_kb=$(( $(stat -c %s "$work/x-html/index.html") / 1024 ))
awk -v m="$(median "${mbox[@]}")" -v h="$(median "${html[@]}")" -v s="$(median "${dd_s[@]}")" \
    -v d="$(median "${maildir[@]}")" -v f="$(median "${floor[@]}")" -v k="$index_kb" 'BEGIN{
  printf "median: mbox %.3f s: %.2f times a flushed copy of its size (%.3f s; target 1.5)\n", m, m / s, s
  printf "        maildir %.3f s: %.2f times the plain file work (%.3f s; target 1.5)\n", d, d / f, f
  printf "        html %.3f s: %.2f times the mbox export (target 2); index.html %d KB (target < 200)\n", h, h / m, k }'
if [ -x /usr/bin/chromium ] && [ -x /usr/bin/chromedriver ] && /usr/bin/python3 -c 'import selenium' 2>/dev/null; then
  echo
  echo "== search in the web archive, headless Chromium"
  /usr/bin/python3 "$here/search_latency.py" "$work/x-html"
fi
clean
rm -f "$work/sized.src" "$work/maildir.sizes"
