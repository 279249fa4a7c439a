#!/usr/bin/env bash
# Runs pmflow on every frame pair of a data folder and on generated pairs,
# and prints one line per pair: the sha256 of the .flo output and the pair.
# Used to prove that a change leaves every output bit-identical: run it with
# the build before and after the change and compare the two listings.
#
#   bash tools/flow_checksums.sh BUILD_DIR [DATA_DIR] > checksums.txt
#
# DATA_DIR defaults to ../shared/data/flow beside the repository; pairs are
# <dataset>/<case>/frame1.png and frame2.png.  OMP_NUM_THREADS is honoured.
set -euo pipefail

repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$(cd "${1:?usage: flow_checksums.sh BUILD_DIR [DATA_DIR]}" && pwd)"
data="${2:-$repo/../shared/data/flow}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

run_pair() {  # name frame1 frame2
  if "$build/pmflow" "$2" "$3" "$work/flow.flo" "$work/flow.png" >"$work/log" 2>&1; then
    echo "$(sha256sum <"$work/flow.flo" | cut -d' ' -f1)  $1"
  else
    echo "FAILED  $1"
    sed 's/^/    /' "$work/log"
  fi
}

# Generated pairs: awkward heights, a moving layer.
for size in "320 240" "324 181" "640 97" "1024 436"; do
  read -r gw gh <<<"$size"
  "$build/tools/pmflow_sample" "$work/gen" "$gw" "$gh" >/dev/null
  run_pair "generated/${gw}x${gh}" "$work/gen/frame1.png" "$work/gen/frame2.png"
done

if [[ -d "$data" ]]; then
  for dir in "$data"/*/*/; do
    [[ -f "$dir/frame1.png" && -f "$dir/frame2.png" ]] || continue
    name="${dir%/}"
    run_pair "${name#"$data"/}" "$dir/frame1.png" "$dir/frame2.png"
  done
fi
