#!/usr/bin/env bash
# Runs pmflow on generated frame pairs and on every pair of a data folder and
# prints the reference checksum file: a header, then one line per pair with
# the sha256 of the flow (.flo), the sha256 of the colour preview (.png) and
# the pair's name.  ctest compares every line with what the build writes
# (tests checksum/<pair>/<configuration>); this script is for looking at the
# whole set by hand and for regenerating the file:
#
#   bash tools/flow_checksums.sh BUILD_DIR [DATA_DIR] | diff tests/reference_checksums.txt -
#   bash tools/flow_checksums.sh BUILD_DIR [DATA_DIR] > tests/reference_checksums.txt
#
# PMFLOW_PRESET=<name> in the environment runs pmflow --preset <name> and
# prints that preset's file (tests/reference_checksums_<name>.txt; classic, the
# default, is tests/reference_checksums.txt):
#
#   PMFLOW_PRESET=accurate bash tools/flow_checksums.sh BUILD_DIR \
#     | diff tests/reference_checksums_accurate.txt -
#
# Regenerate only when a change gives up byte identity on purpose, and say so
# in its commit message.  DATA_DIR defaults to ../shared/data/flow beside the
# repository; pairs are <dataset>/<case>/frame1.png and frame2.png.
# OMP_NUM_THREADS and PMFLOW_SIMD are honoured.  A pair whose run fails
# gets a FAILED line, pmflow's messages go to standard error, and the exit
# status is 1.
set -euo pipefail

repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$(cd "${1:?usage: flow_checksums.sh BUILD_DIR [DATA_DIR]}" && pwd)"
data="${2:-$repo/../shared/data/flow}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
unset PMFLOW_HIDE_DEVICE  # the device must be visible
preset="${PMFLOW_PRESET:-classic}"

# The sizes of the generated pairs (tests/CMakeLists.txt reads the pairs from
# the file this prints, and tests/support/check_pair_checksums.sh makes
# generated/WxH the same way): awkward heights, a moving layer.
sizes=("320 240" "324 181" "640 97" "1024 436")

if [[ "$preset" != classic ]]; then
  echo "# The $preset preset (pmflow --preset $preset); the lines below as for classic."
fi
cat <<'EOF'
# sha256 of the two files pmflow writes for each frame pair, the flow (.flo)
# and its colour preview (.png), then the pair.  generated/WxH is the pair
# tools/pmflow_sample makes at that size; the others are <dataset>/<case> of
# the data folder (../shared/data/flow).  Every build must reproduce each
# line exactly, with any number of worker threads and on every code path
# (PMFLOW_SIMD=scalar, sse4, ...); ctest checks that (tests checksum/<pair>/...,
# labels "generated" and "data").  Written by tools/flow_checksums.sh:
#   compare: bash tools/flow_checksums.sh BUILD_DIR | diff tests/reference_checksums.txt -
#   rewrite: bash tools/flow_checksums.sh BUILD_DIR > tests/reference_checksums.txt
# Rewrite it only for a deliberate change of pmflow's output, explained in
# the commit message.
EOF

status=0
run_pair() {  # name frame1 frame2
  if "$build/pmflow" --preset "$preset" "$2" "$3" "$work/flow.flo" "$work/flow.png" >"$work/log" 2>&1; then
    echo "$(sha256sum <"$work/flow.flo" | cut -d' ' -f1)  $(sha256sum <"$work/flow.png" | cut -d' ' -f1)  $1"
  else
    echo "FAILED  FAILED  $1"
    echo "flow_checksums.sh: pmflow failed on $1:" >&2
    sed 's/^/    /' "$work/log" >&2
    status=1
  fi
  rm -f "$work/flow.flo" "$work/flow.png"
}

for size in "${sizes[@]}"; do
  read -r gw gh <<<"$size"
  env -u PMFLOW_SIMD "$build/tools/pmflow_sample" "$work/gen" "$gw" "$gh" >/dev/null
  run_pair "generated/${gw}x${gh}" "$work/gen/frame1.png" "$work/gen/frame2.png"
done

if [[ -d "$data" ]]; then
  for dir in "$data"/*/*/; do
    [[ -f "$dir/frame1.png" && -f "$dir/frame2.png" ]] || continue
    name="${dir%/}"
    run_pair "${name#"$data"/}" "$dir/frame1.png" "$dir/frame2.png"
  done
else
  echo "flow_checksums.sh: no data folder $data; generated pairs only" >&2
fi
exit "$status"
