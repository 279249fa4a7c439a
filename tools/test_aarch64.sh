#!/usr/bin/env bash
# Cross-builds pmflow for aarch64 in build-arm64/ (Release, no benchmarks, no
# fuzz targets), runs the unit tests under qemu-aarch64 and checks that the
# aarch64 pmflow gives the reference .flo bytes on whole frame pairs: the
# generated 320x240 pair, and yosemite/yos9_yos10 when the data folder holds
# it.  Prints the time of the build, of the tests and of the pairs.
#
#   bash tools/test_aarch64.sh [DATA_DIR]
#
# Needs the cross compiler, qemu-user and the arm64 libraries
# (tools/install_deps.sh --arm64).  DATA_DIR defaults to ../shared/data/flow
# beside the repository.  JOBS (default 2) sets the build and test jobs.
#
# Tests that execute a program (pmflow, the tools, or the test binary itself
# for death tests) need the kernel to start aarch64 programs, i.e. a
# qemu-aarch64 binfmt_misc entry (package qemu-user-binfmt, on a system where
# binfmt_misc is mounted).  Without one every such exec fails with "Exec
# format error", so those tests are left out and the script says so; the
# whole-pair checks below run pmflow through qemu directly instead.
set -euo pipefail

repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
data="${1:-$repo/../shared/data/flow}"
build="$repo/build-arm64"
jobs="${JOBS:-2}"
sysroot=/usr/aarch64-linux-gnu

for tool in aarch64-linux-gnu-g++ qemu-aarch64 cmake; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "test_aarch64.sh: $tool not found; run tools/install_deps.sh --arm64" >&2
    exit 1
  fi
done

# The programs run against the cross compiler's ld.so and libc (see
# cmake/aarch64-linux-gnu.cmake for why both settings are needed).  Exported,
# so that programs started by a test through binfmt_misc get them too.
export QEMU_LD_PREFIX="$sysroot"
qemu=(qemu-aarch64 -E "LD_LIBRARY_PATH=$sysroot/lib")

seconds_since() { echo $(($(date +%s) - $1)); }

# ---------------------------------------------------------------- build
start=$(date +%s)
launcher=()
if command -v ccache >/dev/null 2>&1; then launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache); fi
cmake -S "$repo" -B "$build" -DCMAKE_TOOLCHAIN_FILE="$repo/cmake/aarch64-linux-gnu.cmake" \
  -DCMAKE_BUILD_TYPE=Release -DPMFLOW_BUILD_BENCH=OFF -DPMFLOW_FUZZ=OFF -DPMFLOW_BUILD_TESTS=ON \
  "${launcher[@]}" >/dev/null
cmake --build "$build" -j "$jobs"
build_s=$(seconds_since "$start")

# ---------------------------------------------------------------- unit tests
start=$(date +%s)
binfmt=/proc/sys/fs/binfmt_misc/qemu-aarch64
# The "data" and "checksum" labels run whole pmflow runs per pair (many
# minutes each under emulation); the pairs below stand for them.
# "install" builds a host program against the installed library, which is
# an aarch64 one here.
exclude_labels='data|checksum|install'
# Two estimators racing for many rounds of whole estimations take longer
# than the test timeout under emulation; what it checks (no state shared
# between estimators) is the same code on every architecture, and the host
# run checks it.
concurrency='^PmflowApi\.ConcurrentEstimatorsGiveTheirSerialBytes$'
exclude="$concurrency"
if [[ -r "$binfmt" ]] && head -n1 "$binfmt" | grep -qx enabled; then
  echo "test_aarch64.sh: $binfmt is enabled: tests that execute programs run too"
else
  echo "test_aarch64.sh: no qemu-aarch64 binfmt_misc entry: tests that execute an aarch64"
  echo "  program (pmflow, the tools, death tests) are left out"
  exclude="$concurrency"'|(^|/)(PmflowApp|PmflowSampleTool|PmflowBadInput|PmflowColorTool|PmflowEvalTool'
  exclude+='|PmflowMontageTool|PmflowConfidenceTool|PmflowEvalOnData|PmflowTools|AccuracyReport'
  exclude+='|IdenticalFrames'
  exclude+='|RuxAllocDeathTest)\.'
  exclude+='|^SimdPaths\.PmflowSimdIsCheckedBeforeAnythingElse$|^SimdCeiling\.'
  exclude+='|^PmflowApi\.GivesTheCommandsFlowBytes$'
  exclude+='|^ReaderFixtures\.HugeAncillaryChunkIsRefusedWithoutAllocatingIt$'
fi
tests_ok=1
(cd "$build" && ctest -j "$jobs" --output-on-failure -LE "$exclude_labels" -E "$exclude") || tests_ok=0
tests_s=$(seconds_since "$start")

# ---------------------------------------------------------------- whole pairs
start=$(date +%s)
reference="$repo/tests/reference_checksums.txt"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
pairs_ok=1

check_pair() {  # name frame1 frame2, on every code path the emulated CPU runs
  local expected got path
  expected="$(awk -v n="$1" '!/^#/ && $NF == n { print $1 }' "$reference")"
  if [[ -z "$expected" ]]; then
    echo "FAILED  $1: no reference checksum in $reference"
    pairs_ok=0
    return
  fi
  for path in $paths; do
    if ! "${qemu[@]}" -E "PMFLOW_SIMD=$path" "$build/pmflow" "$2" "$3" "$work/flow.flo" \
      "$work/flow.png" >"$work/log" 2>&1; then
      echo "FAILED  $1 ($path): pmflow ended with an error"
      sed 's/^/    /' "$work/log"
      pairs_ok=0
      continue
    fi
    got="$(sha256sum <"$work/flow.flo" | cut -d' ' -f1)"
    if [[ "$got" == "$expected" ]]; then
      echo "same    $got  $1 ($path)"
    else
      echo "FAILED  $got  $1 ($path; reference $expected)"
      pairs_ok=0
    fi
  done
}

# The paths the emulated CPU runs, as pmflow lists them when asked for one
# it does not know.
paths="$( ("${qemu[@]}" -E PMFLOW_SIMD=none "$build/pmflow" 2>&1 || true) |
         sed -n 's/.*(it runs: \(.*\))$/\1/p' | tr -d ',')"
if [[ -z "$paths" ]]; then
  echo "test_aarch64.sh: could not list the code paths of the aarch64 pmflow" >&2
  exit 1
fi
echo "test_aarch64.sh: code paths under emulation: $paths"

"${qemu[@]}" "$build/tools/pmflow_sample" "$work/gen" 320 240 >/dev/null
check_pair generated/320x240 "$work/gen/frame1.png" "$work/gen/frame2.png"
yos="$data/yosemite/yos9_yos10"
if [[ -f "$yos/frame1.png" && -f "$yos/frame2.png" ]]; then
  check_pair yosemite/yos9_yos10 "$yos/frame1.png" "$yos/frame2.png"
else
  echo "skipped yosemite/yos9_yos10: not in $data"
fi
pairs_s=$(seconds_since "$start")

echo "test_aarch64.sh: build ${build_s} s, unit tests ${tests_s} s, whole pairs ${pairs_s} s"
if [[ $tests_ok -eq 1 && $pairs_ok -eq 1 ]]; then
  echo "test_aarch64.sh: passed"
else
  echo "test_aarch64.sh: FAILED" >&2
  exit 1
fi
