#!/usr/bin/env bash
# Fuzzes the file readers with libFuzzer, one target after the other.
#
#   bash fuzz/run_fuzz.sh [SECONDS_PER_TARGET [TARGET...]]
#
# SECONDS_PER_TARGET defaults to 600; TARGET is any of png_load (the PNG
# loader: size query and loads), flo_read (the .flo reader) and kitti_read
# (the 16-bit PNG flow reader); default all three.  Installs clang and its
# fuzzer runtime if missing (tools/install_deps.sh --fuzz), builds with
# PMFLOW_FUZZ=ON in build-fuzz/ (or $PMFLOW_FUZZ_BUILD), starts each target
# from fuzz/corpus/<kind>/ plus the corpus grown by earlier runs
# (<build>/corpus/<target>/), and prints, per target, the executions, the
# coverage reached and whether an input crashed it.
#
# An input that crashes a target is written to
# <build>/artifacts/<target>/<date-time of the run>/,
# with, beside it, <input>.as_read: the file exactly as the reader got it
# (the PNG targets fix the chunk CRCs of even-length inputs first).  Keep the
# .as_read file under a name that says what it does in tests/fixtures/png/,
# flo/ or kitti/ (the suite feeds every file there to its reader) and fix the
# reader.  Exit status 1 if any target found a crash.
set -euo pipefail

repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${PMFLOW_FUZZ_BUILD:-$repo/build-fuzz}"
seconds="${1:-600}"
shift || true
targets=("$@")
[[ ${#targets[@]} -gt 0 ]] || targets=(png_load flo_read kitti_read)

bash "$repo/tools/install_deps.sh" --fuzz
cmake -S "$repo" -B "$build" -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DPMFLOW_FUZZ=ON -DPMFLOW_BUILD_TESTS=OFF -DPMFLOW_BUILD_BENCH=OFF >/dev/null
for t in "${targets[@]}"; do
  cmake --build "$build" -j2 --target "fuzz_$t" >/dev/null
done

found=0
for t in "${targets[@]}"; do
  case "$t" in
    png_load | kitti_read) seeds="$repo/fuzz/corpus/png"; dict=(-dict="$repo/fuzz/png.dict") ;;
    flo_read) seeds="$repo/fuzz/corpus/flo"; dict=() ;;
    *) echo "run_fuzz.sh: unknown target $t" >&2; exit 2 ;;
  esac
  corpus="$build/corpus/$t"
  artifacts="$build/artifacts/$t/$(date +%Y%m%d-%H%M%S)"  # this run's only
  log="$build/fuzz_$t.log"
  mkdir -p "$corpus" "$artifacts"
  echo "run_fuzz.sh: fuzz_$t for $seconds s (log $log)"
  status=0
  # -rss_limit_mb: a reader that allocates from an unchecked header shows up
  # as an out-of-memory crash instead of slowing the machine down.
  "$build/fuzz/fuzz_$t" "$corpus" "$seeds" -max_total_time="$seconds" -rss_limit_mb=2048 \
    -timeout=20 -print_final_stats=1 -artifact_prefix="$artifacts/" "${dict[@]}" >"$log" 2>&1 || status=$?
  # libFuzzer's summary: the last status line and the final statistics.
  grep -E '^#[0-9]+[[:space:]]+(DONE|pulse|NEW|REDUCE|INITED)' "$log" | tail -n 1 || true
  grep -E '^stat::(number_of_executed_units|average_exec_per_sec|new_units_added|peak_rss_mb)' \
    "$log" || true
  if [[ $status -ne 0 ]] || compgen -G "$artifacts/*" >/dev/null; then
    echo "run_fuzz.sh: fuzz_$t FOUND A PROBLEM (status $status); inputs in $artifacts:" >&2
    grep -E 'ERROR|SUMMARY' "$log" | head -n 5 >&2 || true
    for input in "$artifacts"/*; do
      [[ "$input" == *.as_read ]] && continue
      PMFLOW_FUZZ_SAVE_AS="$input.as_read" "$build/fuzz/fuzz_$t" -rss_limit_mb=2048 "$input" \
        >/dev/null 2>&1 || true
    done
    ls -l "$artifacts" >&2 || true
    found=1
  else
    echo "run_fuzz.sh: fuzz_$t: no crash"
  fi
done
exit $found
