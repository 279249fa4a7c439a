#!/usr/bin/env bash
# pmflow writes byte-identical outputs with one and two worker threads, and
# again on a second run with two, on every frame pair of the data folder.
#
#   check_data_determinism.sh PMFLOW DATA_DIR
#
# DATA_DIR holds <dataset>/<case>/frame1.png and frame2.png.  Each pair is
# run three times (OMP_NUM_THREADS=1, 2, 2); the flow files and the previews
# of the three runs must be equal byte for byte.  Every pair is checked even
# after a difference; the seconds of each run are printed.
# Exit status: 0 all equal, 1 a difference or a failed run, 77 (reported as
# skipped by ctest) when DATA_DIR does not exist or holds no pair.
set -uo pipefail

pmflow="${1:?usage: check_data_determinism.sh PMFLOW DATA_DIR}"
data="${2:?usage: check_data_determinism.sh PMFLOW DATA_DIR}"
if [[ ! -d "$data" ]]; then
  echo "check_data_determinism.sh: no data folder $data; skipped"
  exit 77
fi
mapfile -t pairs < <(find "$data" -mindepth 3 -maxdepth 3 -name frame1.png -printf '%h\n' | sort)
if [[ ${#pairs[@]} -eq 0 ]]; then
  echo "check_data_determinism.sh: no frame pairs under $data; skipped"
  exit 77
fi

work="$(mktemp -d "${TMPDIR:-/tmp}/pmflow_determinism_XXXXXX")"
trap 'rm -rf "$work"' EXIT
unset PMFLOW_HIDE_DEVICE  # the device must be visible

status=0
start_all=$SECONDS
for pair in "${pairs[@]}"; do
  name="${pair#"$data"/}"
  times=()
  ok=1
  for run in 1 2 3; do
    threads=$([[ $run -eq 1 ]] && echo 1 || echo 2)
    t0=${EPOCHREALTIME/./}  # microseconds
    if ! OMP_NUM_THREADS=$threads "$pmflow" "$pair/frame1.png" "$pair/frame2.png" \
      "$work/run$run.flo" "$work/run$run.png" >"$work/log$run.txt" 2>&1; then
      echo "FAIL $name: run $run ($threads threads) failed:"
      cat "$work/log$run.txt"
      ok=0
      break
    fi
    us=$((${EPOCHREALTIME/./} - t0))
    times+=("$((us / 1000000)).$(printf '%01d' $((us / 100000 % 10)))")
  done
  if [[ $ok -eq 1 ]]; then
    for run in 2 3; do
      for ext in flo png; do
        if ! cmp -s "$work/run1.$ext" "$work/run$run.$ext"; then
          echo "FAIL $name: the .$ext of run $run differs from run 1 (1 thread):"
          cmp "$work/run1.$ext" "$work/run$run.$ext" | head -n 1
          ok=0
        fi
      done
    done
  fi
  [[ $ok -eq 1 ]] || status=1
  printf '%s %s: seconds with 1, 2, 2 threads: %s\n' "$([[ $ok -eq 1 ]] && echo same || echo DIFFERENT)" \
    "$name" "${times[*]:-}"
  rm -f "$work"/run* "$work"/log*
done
echo "check_data_determinism.sh: ${#pairs[@]} pairs in $((SECONDS - start_all)) s"
exit $status
