#!/usr/bin/env bash
# Times the whole run `neb archive lists quiet` (stdin from /dev/null) and
# the plain run `neb archive` on generated archives beside `cat archive >
# copy` and io_floor (the bare file work of the run with large buffers),
# alternating the four in each round, and prints one table of medians: the
# ratios to cat, the CPU time (user + system, from wait4) of the lists run
# with its threads and its ratio to cat's wall time, and neb's peak RSS
# (from wait4, for neb alone). The bad orders are also set against the
# shuffled archive of the same size.
#
#   bench/run.sh BUILD_DIR           the default rows
#   CORES=2 bench/run.sh BUILD_DIR   every timed command pinned to the last 2 cores
#   HUGE=1 bench/run.sh BUILD_DIR    one archive of 2^31 - 1 bytes (about 8 GB of disk)
set -euo pipefail
build=$(realpath "${1:-build/release}")
rounds=${ROUNDS:-3}
# With CORES=N every timed command, neb and cat alike, runs under taskset
# on the last N cores this script may use (the first takes most interrupts).
pin=()
if [ -n "${CORES:-}" ]; then
  cpus=$(taskset -c -p $$ | sed 's/.*: //' | tr ',' '\n' |
    awk -F- '{ if (NF == 2) for (c = $1; c <= $2; ++c) print c; else print $1 }' | tail -n "$CORES" | paste -sd,)
  [ "$(tr ',' '\n' <<<"$cpus" | wc -l)" -eq "$CORES" ] || { echo "fewer than $CORES cores here" >&2; exit 2; }
  pin=(taskset -c "$cpus")
fi
work="$build/bench-data"
mkdir -p "$work"
gen="$build/bench/gen_archive"
timeit="$build/bench/timeit"

if [ -n "${HUGE:-}" ]; then
  rows=("2GiB-1 bytes=2147483647 short shuffled")
else
  rows=(
    "200k 200000 - shuffled"
    "200k-short 200000 short shuffled"
    "800k-short 800000 short shuffled"
    "3.2M-short 3200000 short shuffled"
    "800k-appended 800000 short appended"
    "800k-joined 800000 short joined"
    "800k-rise-fall 800000 short rise-fall"
  )
fi

median() { sort -g | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }

# timed OUT CMD...: runs CMD in $work under timeit (pinned with CORES=),
# standard input from /dev/null and its output dropped, and leaves
# "SECONDS MIB CPU" in OUT; a failing command ends the bench with its messages.
timed() {
  local out=$1
  shift
  # The lock of the run before may outlive its process a little here (the
  # kernel lets go of a mapped file late): the archive must be free first.
  flock -w 10 "$work/a.mes" true
  if ! (cd "$work" && "$timeit" "${pin[@]}" "$@" </dev/null >"$work/run.log" 2>&1); then
    echo "failed: $*" >&2
    cat "$work/run.log" >&2
    exit 1
  fi
  tail -n 1 "$work/run.log" >"$out"
}

clean_outputs() { rm -f "$work"/a.0* "$work"/a.txt "$work"/a.sub "$work"/a.tbl "$work"/copy.mes "$work"/floor.*; }

printf '%-15s %9s %7s %7s %7s %7s %7s %8s %8s %10s %9s %8s %7s\n' \
  archive messages MB neb_s cpu_s cat_s floor_s neb/cat cpu/cat plain/cat floor/cat peak_MiB vs_shuf
declare -A shuffled_at
for row in "${rows[@]}"; do
  read -r name count body order <<<"$row"
  clean_outputs
  rm -f "$work/a.mes"
  args=("$work/a.mes" "$count")
  [ "$body" = short ] && args+=(short)
  args+=("$order")
  "$gen" "${args[@]}"
  bytes=$(stat -c %s "$work/a.mes")
  messages=$count
  case $count in bytes=*) messages=$(grep -c '^Date:  ' "$work/a.mes" || true) ;; esac
  : >"$work/times.neb"; : >"$work/times.cat"; : >"$work/times.floor"; : >"$work/peak"
  : >"$work/times.cpu"; : >"$work/times.plain"
  for ((round = 1; round <= rounds; round++)); do
    clean_outputs
    sync  # earlier writes are not written back during the timings
    timed "$work/t" "$build/neb" a lists quiet
    read -r s mib cpu <"$work/t"
    echo "$s" >>"$work/times.neb"; echo "$mib" >>"$work/peak"; echo "$cpu" >>"$work/times.cpu"
    sizes=$(stat -c %s "$work"/a.001 "$work"/a.tbl "$work"/a.txt "$work"/a.sub)
    sync
    timed "$work/t" sh -c 'cat "$1" > "$2"' sh "$work/a.mes" "$work/copy.mes"
    read -r s _ <"$work/t"
    echo "$s" >>"$work/times.cat"
    sync
    # shellcheck disable=SC2086 # one argument per size
    timed "$work/t" "$build/bench/io_floor" "$work/a.mes" "$work/floor." $sizes
    read -r s _ <"$work/t"
    echo "$s" >>"$work/times.floor"
    clean_outputs
    sync
    timed "$work/t" "$build/neb" a
    read -r s mib _ <"$work/t"
    echo "$s" >>"$work/times.plain"; echo "$mib" >>"$work/peak"
  done
  neb=$(median <"$work/times.neb"); cat_s=$(median <"$work/times.cat")
  floor=$(median <"$work/times.floor"); peak=$(sort -g "$work/peak" | tail -n 1)
  cpu=$(median <"$work/times.cpu"); plain=$(median <"$work/times.plain")
  key="$count"
  vs="-"
  if [ "$order" = shuffled ]; then
    shuffled_at[$key]=$neb
  elif [ -n "${shuffled_at[$key]:-}" ]; then
    vs=$(awk -v a="$neb" -v b="${shuffled_at[$key]}" 'BEGIN{printf "%.2f", a / b}')
  fi
  awk -v name="$name" -v m="$messages" -v b="$bytes" -v n="$neb" -v c="$cat_s" -v f="$floor" \
      -v p="$peak" -v vs="$vs" -v u="$cpu" -v l="$plain" 'BEGIN{
    printf "%-15s %9d %7.1f %7.3f %7.3f %7.3f %7.3f %7.2f %8.2f %8.2f %10.2f %9.1f %7s\n",
           name, m, b / 1e6, n, u, c, f, n / c, u / c, l / c, f / c, p, vs }'
done
clean_outputs
rm -f "$work/a.mes" "$work"/times.* "$work/peak" "$work/t" "$work/run.log"
echo "cores: $("${pin[@]}" nproc) of $(nproc --all)${CORES:+ (pinned to ${cpus})}; medians of $rounds rounds"
# neb-export on the 200,000-message archive (skipped with HUGE=1 or CORES=).
if [ -z "${HUGE:-}" ] && [ -z "${CORES:-}" ]; then
  "$gen" "$work/export.mes" 200000
  bash "$(dirname "$0")/export_bench.sh" "$build" "$work/export.mes"
  rm -f "$work/export.mes"
fi
