#!/usr/bin/env bash
# Builds pmflow (Release, in build/) and runs it.
#
#   bash tools/run.sh                                  generated sample pair
#   bash tools/run.sh img1.png img2.png out.flo out.png
#
# With no arguments it writes a frame pair with known motion to out/sample
# (frame1.png, frame2.png, truth.flo) and computes its flow into
# out/sample/flow.flo and out/sample/flow.png, and prints its mean end-point
# error against truth.flo (pmflow_eval).  Otherwise the arguments go to
# pmflow unchanged.  The exit status is pmflow's.
set -euo pipefail

repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$repo/build"

bash "$repo/tools/install_deps.sh"
cmake -S "$repo" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j2 --target pmflow pmflow_sample pmflow_eval

if [[ $# -eq 0 ]]; then
  sample="$repo/out/sample"
  "$build/tools/pmflow_sample" "$sample"
  set -- "$sample/frame1.png" "$sample/frame2.png" "$sample/flow.flo" "$sample/flow.png"
fi

status=0
"$build/pmflow" "$@" || status=$?
if [[ $status -eq 0 ]]; then
  echo "Flow written to $3"
  echo "Colour preview written to $4"
  if [[ -n "${sample:-}" ]]; then
    epe="$("$build/tools/pmflow_eval" "$3" "$sample/truth.flo" | sed -n 's/^epe_px: //p')"
    echo "Mean end-point error against $sample/truth.flo: $epe px"
  fi
fi
exit "$status"
