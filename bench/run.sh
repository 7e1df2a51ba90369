#!/usr/bin/env bash
# Runs every benchmark of a build directory configured with -DORVIX_BUILD_BENCH=ON and prints
# one table: each row the library's figure beside its baseline from the same run, their ratio,
# and the target with its verdict. Absolute times on a shared machine mean little; the ratios
# are what to read.
#
#   bash bench/run.sh [BUILD_DIR] [--quick] [--only micro|net|load|gateway] [--pinned-only|--unpinned-only]
#
# The suite runs twice: on every core this shell may use, then pinned to cores 0-3 (taskset;
# BENCH_PIN_CORES chooses others, e.g. 11-14 while the first cores are busy), where host,
# library and devices share four cores; each pass prints its own table. A machine
# with four cores or fewer runs it once. --quick shortens every measuring time
# (BENCH_SCALE=0.2) for a first look. The programs' own output (Google Benchmark's report,
# progress) is kept in BUILD_DIR/bench-logs/.
set -uo pipefail

build="build-bench"
only=""
scale="${BENCH_SCALE:-1}"
passes="unpinned pinned"
pinCores="${BENCH_PIN_CORES:-0-3}"
while [ $# -gt 0 ]; do
  case "$1" in
    --quick) scale=0.2 ;;
    --only) only="${2:-}"; shift ;;
    --pinned-only) passes="pinned" ;;
    --unpinned-only) passes="unpinned" ;;
    -h|--help) sed -n '2,16p' "$0"; exit 0 ;;
    *) build="$1" ;;
  esac
  shift
done

bin="$build/bench"
for prog in bench_micro bench_net bench_load orvix-bench-fleet; do
  if [ ! -x "$bin/$prog" ]; then
    echo "run.sh: $bin/$prog is missing; configure with -DORVIX_BUILD_BENCH=ON and build" >&2
    exit 1
  fi
done

logs="$build/bench-logs"
mkdir -p "$logs"
export BENCH_SCALE="$scale"

# The load benchmark holds thousands of sockets; the programs raise their own soft limit to
# the hard one, and this raises the shell's where it may.
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true

status=0
pin=()
run() {
  local name="$1"; shift
  [ -n "$only" ] && [ "$only" != "${name#bench_}" ] && return 0
  echo
  echo "== $name"
  local start=$SECONDS
  if [ "$name" = bench_micro ]; then
    # Google Benchmark's report is long: into the log, the rows into the table.
    ${pin[@]+"${pin[@]}"} "$bin/$name" "$@" 2>"$logs/$name.$pass.log" | grep '^ROW' >> "$rows"
  else
    ${pin[@]+"${pin[@]}"} "$bin/$name" "$@" 2> >(tee "$logs/$name.$pass.log" | grep -v '^fleet:' >&2) |
      grep '^ROW' >> "$rows"
  fi
  local rc=${PIPESTATUS[0]}
  echo "   ($name: exit $rc, $((SECONDS - start)) s)"
  [ "$rc" -ne 0 ] && status=1
  return 0
}

suite() {
  pass="$1"
  rows="$logs/rows.$pass.tsv"
  : > "$rows"
  pin=()
  [ "$pass" = pinned ] && pin=(taskset -c "$pinCores")
  cores=$(${pin[@]+"${pin[@]}"} nproc)  # an empty pin runs nproc itself
  echo
  echo "######## $pass pass: $cores cores ($(nproc --all) on the machine), $(uname -m)," \
    "$(grep -m1 'model name' /proc/cpuinfo 2>/dev/null | cut -d: -f2 | sed 's/^ //')"
  echo "build: $build; measuring times x$scale; logs in $logs; load average $(cut -d' ' -f1-3 /proc/loadavg)"
  run bench_micro
  run bench_net
  run bench_load
  # The gateway benchmark is built only with the gateway (libmosquitto) and needs mosquitto.
  if [ -x "$bin/bench_gateway" ]; then
    PATH="$PATH:/usr/sbin" run bench_gateway
  fi
  table
}

table() {
  echo
  echo "Results, $pass pass ($cores cores; load average at the end $(cut -d' ' -f1-3 /proc/loadavg))."
  echo "ratio = library / baseline; for the cipher rows the baseline is OpenSSL, for CRC the"
  echo "byte-wise table, for JSON cJSON, for the Nagle rows the library with TCP_NODELAY; targets"
  echo "are the issue's, medians."
  echo
awk -F'\t' '
  BEGIN {
    w[1] = 13; w[2] = 58; w[3] = 12; w[4] = 12; w[5] = 7; w[6] = 12
    fmt = "%-" w[1] "s %-" w[2] "s %12s %12s %7s %-12s %s\n"
    printf fmt, "section", "case", "library", "baseline", "ratio", "target", "verdict"
    line = ""
    for (i = 0; i < 125; i++) line = line "-"
    print line
  }
  $1 == "ROW" {
    if ($2 != last && NR > 1) print ""
    last = $2
    printf fmt, $2, $3, $4, $5, $6, $7, $8
    if ($8 == "met") met++
    if ($8 == "NOT MET") missed++
  }
  END {
    print line
    printf "targets met: %d, not met: %d\n", met, missed
  }' "$rows"
}

if [ "$(nproc)" -le 4 ] || ! command -v taskset > /dev/null; then passes="unpinned"; fi
for pass in $passes; do suite "$pass"; done
exit $status
