#!/usr/bin/env bash
# Whole estimation (set_images + compute_flow) of the generated 1024 x 436
# pair on every code path this CPU runs, with 2 worker threads: the median of
# 9 repetitions per path, all paths interleaved in one run (Google
# Benchmark's random interleaving), so that the ratios are taken under the
# same load.  Prints a Markdown table: path, median, ratio to the avx512 path
# and to the plain kernels.
#
#   bench/run_simd_table.sh [-b BUILD_DIR] [-r REPETITIONS] [-t THREADS]
#
#   -b BUILD_DIR    build folder holding bench/pmflow_bench (default:
#                   $PMFLOW_BUILD, else <repository>/build)
#   -r REPETITIONS  repetitions per path (default 9)
#   -t THREADS      worker threads (default 2)
set -euo pipefail

repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${PMFLOW_BUILD:-$repo/build}"
reps=9
threads=2
while getopts "b:r:t:h" opt; do
  case "$opt" in
    b) build="$OPTARG" ;;
    r) reps="$OPTARG" ;;
    t) threads="$OPTARG" ;;
    *) sed -n '2,14p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//'; exit 2 ;;
  esac
done
for n in "$reps" "$threads"; do
  if ! [[ "$n" =~ ^[1-9][0-9]*$ ]]; then
    echo "run_simd_table.sh: -r and -t need positive whole numbers" >&2
    exit 2
  fi
done
bench="$build/bench/pmflow_bench"
if [[ ! -x "$bench" ]]; then
  echo "run_simd_table.sh: no benchmark binary at $bench (build with Google Benchmark first)" >&2
  exit 1
fi

csv="$(OMP_NUM_THREADS=$threads "$bench" \
  --benchmark_filter='^BM_whole_estimation/w:1024/h:436/' \
  --benchmark_repetitions="$reps" --benchmark_enable_random_interleaving=true \
  --benchmark_report_aggregates_only=true --benchmark_format=csv 2>/dev/null)"

echo "Whole estimation, generated 1024 x 436 pair, $threads threads, median of $reps (interleaved)."
echo "CPU: $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//')"
echo
printf '%s\n' "$csv" | awk -F, -v reps="$reps" '
  # name,iterations,real_time,cpu_time,time_unit,bytes_per_second,items_per_second,label,...
  $1 ~ (reps > 1 ? "_median\"?$" : "real_time\"?$") {
    label = $8; gsub(/"/, "", label)
    if (label == "") next
    t = $3 + 0; unit = $5; gsub(/"/, "", unit)
    if (unit == "ns") t /= 1e6; else if (unit == "us") t /= 1e3; else if (unit == "s") t *= 1e3
    match($1, /path:[0-9]+/); i = substr($1, RSTART + 5, RLENGTH - 5) + 0
    if (i + 1 > n) n = i + 1
    name[i] = label; ms[label] = t
  }
  END {
    if (n == 0) { print "no results (is the benchmark built with the path argument?)" > "/dev/stderr"; exit 1 }
    base = ("avx512" in ms) ? ms["avx512"] : 0
    plain = ("scalar" in ms) ? ms["scalar"] : 0
    print "| path | median (ms) | x avx512 | x scalar |"
    print "|---|---:|---:|---:|"
    for (i = 0; i < n; i++) {
      if (!(i in name)) continue
      l = name[i]
      r1 = (base > 0) ? sprintf("%.2f", ms[l] / base) : "-"
      r2 = (plain > 0) ? sprintf("%.3f", ms[l] / plain) : "-"
      printf "| %s | %.1f | %s | %s |\n", l, ms[l], r1, r2
    }
  }'
