#!/usr/bin/env bash
# Peak resident memory of one pmflow run per frame size, measured by GNU time
# on a generated pair (build/tools/pmflow_sample).
#
#   bash tools/memory_report.sh [WIDTH HEIGHT]...
#
# Default sizes: 1024 436 (a Sintel frame) and 3840 2160 (4K, about ten
# seconds).  Builds the Release tree in build/ if needed and
# installs GNU time if missing (tools/install_deps.sh --memory).  Prints one
# Markdown table row per size: pixels, peak resident memory in MiB and in
# bytes per pixel, wall-clock seconds and the estimator's own time.
set -euo pipefail

repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$repo/build"
sizes=("$@")
[[ ${#sizes[@]} -gt 0 ]] || sizes=(1024 436 3840 2160)
if [[ $((${#sizes[@]} % 2)) -ne 0 ]]; then
  echo "usage: bash tools/memory_report.sh [WIDTH HEIGHT]..." >&2
  exit 2
fi

bash "$repo/tools/install_deps.sh" --memory
if [[ ! -x "$build/pmflow" || ! -x "$build/tools/pmflow_sample" ]]; then
  cmake -S "$repo" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$build" -j2 --target pmflow pmflow_sample >/dev/null
fi

work="$(mktemp -d "${TMPDIR:-/tmp}/pmflow_memory_XXXXXX")"
trap 'rm -rf "$work"' EXIT
unset PMFLOW_HIDE_DEVICE  # the device must be visible

echo "| frame | pixels | peak resident MiB | bytes per pixel | wall (m:ss) | KWPF s |"
echo "|---|---|---|---|---|---|"
for ((i = 0; i < ${#sizes[@]}; i += 2)); do
  w=${sizes[i]}
  h=${sizes[i + 1]}
  "$build/tools/pmflow_sample" "$work/pair" "$w" "$h" >/dev/null
  /usr/bin/time -v -o "$work/time.txt" "$build/pmflow" "$work/pair/frame1.png" \
    "$work/pair/frame2.png" "$work/flow.flo" "$work/flow.png" >"$work/out.txt"
  kb=$(sed -n 's/.*Maximum resident set size (kbytes): //p' "$work/time.txt")
  wall=$(sed -n 's/.*Elapsed (wall clock) time (h:mm:ss or m:ss): //p' "$work/time.txt")
  kwpf=$(sed -n 's/Running time (KWPF) is: \([0-9.]*\) Seconds\./\1/p' "$work/out.txt")
  pixels=$((w * h))
  printf '| %d x %d | %d | %d | %d | %s | %s |\n' "$w" "$h" "$pixels" $((kb / 1024)) \
    $((kb * 1024 / pixels)) "$wall" "$kwpf"
  rm -rf "$work/pair" "$work"/flow.*
done
