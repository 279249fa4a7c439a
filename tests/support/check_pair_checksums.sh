#!/usr/bin/env bash
# Runs pmflow on one frame pair and compares the sha256 of the flow (.flo)
# and of the colour preview (.png) it writes with the pair's line of the
# reference checksum file (tests/reference_checksums.txt).
#
#   check_pair_checksums.sh PMFLOW PMFLOW_SAMPLE CHECKSUMS PAIR DATA_DIR [PRESET]
#
# PRESET (default classic) is passed to pmflow as --preset PRESET.
# PAIR is generated/WxH, made with PMFLOW_SAMPLE at that size as
# tools/flow_checksums.sh makes it, or <dataset>/<case> of DATA_DIR.  The
# configuration comes from the environment, which ctest sets per test:
# OMP_NUM_THREADS and PMFLOW_SIMD, and PMFLOW_TEST_QEMU_CPU: when set, pmflow
# runs under qemu-x86_64 emulating that CPU model (e.g. Westmere, a CPU with
# SSE4 and no AVX), which shows that the binaries need nothing beyond what
# the CPU has.  To see every pair at once, or to
# rewrite the file after a deliberate change of output, use
# tools/flow_checksums.sh (its header says how).
# Exit status: 0 both files as recorded; 1 a difference, a failed run or no
# line for PAIR; 77 (reported as skipped by ctest) when PAIR comes from
# DATA_DIR and DATA_DIR does not exist, when PMFLOW_SIMD names a code path
# this CPU cannot run, or when an emulated CPU is asked for without
# qemu-x86_64.
set -uo pipefail

usage="usage: check_pair_checksums.sh PMFLOW PMFLOW_SAMPLE CHECKSUMS PAIR DATA_DIR [PRESET]"
pmflow="${1:?$usage}"
sample="${2:?$usage}"
checksums="${3:?$usage}"
pair="${4:?$usage}"
data="${5:?$usage}"
preset="${6:-classic}"
unset PMFLOW_HIDE_DEVICE  # the device must be visible

config="preset $preset, OMP_NUM_THREADS=${OMP_NUM_THREADS:-unset} PMFLOW_SIMD=${PMFLOW_SIMD:-unset}"
run=("$pmflow")
if [[ -n "${PMFLOW_TEST_QEMU_CPU:-}" ]]; then
  if ! command -v qemu-x86_64 >/dev/null 2>&1; then
    echo "check_pair_checksums.sh: skipped: no qemu-x86_64 command (package qemu-user)"
    exit 77
  fi
  run=(qemu-x86_64 -cpu "$PMFLOW_TEST_QEMU_CPU" "$pmflow")
  config+=" on an emulated $PMFLOW_TEST_QEMU_CPU CPU"
fi
read -r want_flo want_png < <(awk -v pair="$pair" '$1 !~ /^#/ && $3 == pair { print $1, $2 }' \
                                  "$checksums")
if [[ -z "${want_flo:-}" || -z "${want_png:-}" ]]; then
  echo "FAIL $pair: no line for the pair in $checksums"
  exit 1
fi

work="$(mktemp -d "${TMPDIR:-/tmp}/pmflow_checksum_XXXXXX")"
trap 'rm -rf "$work"' EXIT

if [[ "$pair" =~ ^generated/([0-9]+)x([0-9]+)$ ]]; then
  if ! env -u PMFLOW_SIMD "$sample" "$work/pair" "${BASH_REMATCH[1]}" "${BASH_REMATCH[2]}" >"$work/log" 2>&1; then
    echo "FAIL $pair: pmflow_sample failed:"
    cat "$work/log"
    exit 1
  fi
  frames="$work/pair"
else
  if [[ ! -d "$data" ]]; then
    echo "check_pair_checksums.sh: skipped: no data folder at $data"
    exit 77
  fi
  frames="$data/$pair"
fi

t0=${EPOCHREALTIME/./}  # microseconds
if ! "${run[@]}" --preset "$preset" "$frames/frame1.png" "$frames/frame2.png" "$work/flow.flo" "$work/flow.png" \
  >"$work/log" 2>&1; then
  if grep -q "is not a code path this CPU runs" "$work/log"; then
    echo "check_pair_checksums.sh: skipped:"
    cat "$work/log"
    exit 77
  fi
  echo "FAIL $pair ($config): pmflow failed:"
  cat "$work/log"
  exit 1
fi
us=$((${EPOCHREALTIME/./} - t0))

status=0
check() {  # what file expected
  local got
  got="$(sha256sum <"$2" | cut -d' ' -f1)"
  if [[ "$got" != "$3" ]]; then
    echo "FAIL $pair ($config): the $1 differs from the reference"
    echo "  expected sha256 $3"
    echo "  actual   sha256 $got"
    status=1
  fi
}
check "flow (.flo)" "$work/flow.flo" "$want_flo"
check "colour preview (.png)" "$work/flow.png" "$want_png"
if [[ $status -eq 0 ]]; then
  printf 'same %s (%s): flow and preview as recorded; pmflow took %d.%01d s\n' "$pair" "$config" \
    $((us / 1000000)) $((us / 100000 % 10))
fi
exit $status
