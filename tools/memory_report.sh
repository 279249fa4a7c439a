#!/usr/bin/env bash
# Peak resident memory of one pmflow run per preset and frame size, measured
# by GNU time on a generated pair (build/tools/pmflow_sample).
#
#   bash tools/memory_report.sh [--presets LIST] [WIDTH HEIGHT]...
#
# LIST is a comma-separated list of presets (pmflow --preset NAME), default
# classic,fast,accurate.  Default sizes: 1024 436 (a Sintel frame), 1920 1080
# and 3840 2160 (4K, some seconds a run).  Builds the Release tree in build/
# if needed and installs GNU time if missing (tools/install_deps.sh
# --memory).  Prints one Markdown table row per preset and size: pixels,
# peak resident memory in MiB and in bytes per pixel, wall-clock seconds and
# the estimator's own time.  The sizes are generated once and every preset
# runs on the same pair.
set -euo pipefail

repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$repo/build"

usage() {
  echo "usage: bash tools/memory_report.sh [--presets LIST] [WIDTH HEIGHT]..." >&2
  echo "  LIST: comma-separated presets among classic, fast, accurate (default all three)" >&2
  exit 2
}

presets="classic,fast,accurate"
sizes=()
while [[ $# -gt 0 ]]; do
  case "$1" in
    --presets|-p)
      [[ $# -ge 2 ]] || usage
      presets="$2"; shift 2 ;;
    --presets=*) presets="${1#*=}"; shift ;;
    -h|--help) usage ;;
    -*) echo "memory_report.sh: unknown option $1" >&2; usage ;;
    *) sizes+=("$1"); shift ;;
  esac
done
[[ ${#sizes[@]} -gt 0 ]] || sizes=(1024 436 1920 1080 3840 2160)
if [[ $((${#sizes[@]} % 2)) -ne 0 ]]; then
  echo "memory_report.sh: sizes come in WIDTH HEIGHT pairs" >&2
  usage
fi
for s in "${sizes[@]}"; do
  [[ "$s" =~ ^[1-9][0-9]*$ ]] || { echo "memory_report.sh: \"$s\" is not a positive size" >&2; usage; }
done
IFS=, read -r -a preset_list <<<"$presets"
[[ ${#preset_list[@]} -gt 0 ]] || { echo "memory_report.sh: --presets is empty" >&2; usage; }
for p in "${preset_list[@]}"; do
  case "$p" in
    classic|fast|accurate) ;;
    *) echo "memory_report.sh: unknown preset \"$p\"; the presets are classic, fast and accurate" >&2
       usage ;;
  esac
done

bash "$repo/tools/install_deps.sh" --memory
if [[ ! -x "$build/pmflow" || ! -x "$build/tools/pmflow_sample" ]]; then
  cmake -S "$repo" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$build" -j2 --target pmflow pmflow_sample >/dev/null
fi

work="$(mktemp -d "${TMPDIR:-/tmp}/pmflow_memory_XXXXXX")"
trap 'rm -rf "$work"' EXIT
unset PMFLOW_HIDE_DEVICE  # the device must be visible

echo "| preset | frame | pixels | peak resident MiB | bytes per pixel | wall (m:ss) | KWPF s |"
echo "|---|---|---|---|---|---|---|"
for ((i = 0; i < ${#sizes[@]}; i += 2)); do
  w=${sizes[i]}
  h=${sizes[i + 1]}
  "$build/tools/pmflow_sample" "$work/pair" "$w" "$h" >/dev/null
  pixels=$((w * h))
  for p in "${preset_list[@]}"; do
    if ! /usr/bin/time -v -o "$work/time.txt" "$build/pmflow" --preset "$p" \
        "$work/pair/frame1.png" "$work/pair/frame2.png" "$work/flow.flo" "$work/flow.png" \
        >"$work/out.txt" 2>"$work/err.txt"; then
      echo "memory_report.sh: pmflow --preset $p failed at $w x $h:" >&2
      cat "$work/err.txt" >&2
      exit 1
    fi
    kb=$(sed -n 's/.*Maximum resident set size (kbytes): //p' "$work/time.txt")
    wall=$(sed -n 's/.*Elapsed (wall clock) time (h:mm:ss or m:ss): //p' "$work/time.txt")
    kwpf=$(sed -n 's/Running time (KWPF) is: \([0-9.]*\) Seconds\./\1/p' "$work/out.txt")
    printf '| %s | %d x %d | %d | %d | %d | %s | %s |\n' "$p" "$w" "$h" "$pixels" \
      $((kb / 1024)) $((kb * 1024 / pixels)) "$wall" "$kwpf"
    rm -f "$work"/flow.*
  done
  rm -rf "$work/pair"
done
