#!/usr/bin/env bash
# Pairs per second of pmflow_video on a whole generated sequence, against
# pmflow run pair by pair (one process per pair, wall time), in the same run.
#
#   bench/bench_video.sh [-b BUILD_DIR] [-r ROUNDS] [-i INPUT] [SIZE:FRAMES ...]
#
#   -b BUILD_DIR  build folder holding pmflow, video/pmflow_video and
#                 tools/pmflow_sequence (default: $PMFLOW_BUILD, else
#                 <repository>/build)
#   -r ROUNDS     rounds of the measurements, interleaved (default 1)
#   -i INPUT      what pmflow_video reads: ffv1 (default), utvideo (both
#                 lossless RGB videos made by the ffmpeg command) or frames
#                 (the very PNG files pmflow reads)
#   SIZE:FRAMES   sequences to time (default 1024x436:21 584x388:21
#                 1920x1080:7); the width a multiple of 4
#
# For each size pmflow_sequence writes the frames (a textured background
# and a layer moving at known speeds); then, interleaved:
#   video_default  pmflow_video as a user starts it (its default cores use)
#   video_est      --estimators C: C pairs side by side in one process, one
#                  thread each (C = the cores)
#   video_jobs     --jobs C: C processes side by side, one thread each
#   video_1proc    --jobs 1: one process, one pair at a time on all cores
#   pair_by_pair   pmflow frame_i.png frame_i+1.png, one process per pair
#   one_thread     --jobs 1 --threads 1 --stats: the time the estimation of
#                  a pair takes on one core, E.  No way of running the same
#                  estimations on C cores beats C / E pairs/s, printed as
#                  "bound" beside its ratio to pair_by_pair.
# It prints each one's wall seconds and pairs/s and the ratio of
# video_default to pair_by_pair.  The flows of every pmflow_video run are
# checked byte for byte against pmflow's.  Needs the ffmpeg command.
set -euo pipefail

repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${PMFLOW_BUILD:-$repo/build}"
rounds=1
input=ffv1
while getopts "b:r:i:h" opt; do
  case "$opt" in
    b) build="$OPTARG" ;;
    r) rounds="$OPTARG" ;;
    i) input="$OPTARG" ;;
    *) sed -n '2,32p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//'; exit 2 ;;
  esac
done
case "$input" in
  ffv1 | utvideo | frames) ;;
  *) echo "bench_video.sh: -i takes ffv1, utvideo or frames, not $input" >&2; exit 2 ;;
esac
cores=$(nproc)
shift $((OPTIND - 1))
sizes=("$@")
[[ ${#sizes[@]} -gt 0 ]] || sizes=(1024x436:21 584x388:21 1920x1080:7)

pmflow="$build/pmflow"
video="$build/video/pmflow_video"
sequence="$build/tools/pmflow_sequence"
for p in "$pmflow" "$video" "$sequence"; do
  [[ -x "$p" ]] || { echo "bench_video.sh: $p is missing (build it first)" >&2; exit 1; }
done
command -v ffmpeg >/dev/null || { echo "bench_video.sh: the ffmpeg command is missing" >&2; exit 1; }

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

now() { date +%s.%N; }
rate() { awk -v n="$1" -v s="$2" 'BEGIN { printf "%.2f", n / s }'; }

echo "machine: $(grep -m1 'model name' /proc/cpuinfo | sed 's/.*: //'), $cores cores," \
     "load average $(cut -d' ' -f1-3 /proc/loadavg); pmflow_video reads: $input"
printf "%-10s %-6s %-14s %9s %8s\n" size pairs run seconds pairs/s
# run NAME OPTIONS...: pmflow_video on the input into $work/out_NAME; sets $t.
video_run() {
  local name="$1"
  shift
  rm -rf "$work/out_$name"
  local t0
  t0=$(now)
  "$video" --quiet "$@" "$source" -o "$work/out_$name" >/dev/null 2>"$work/err_$name"
  t=$(awk -v a="$t0" -v b="$(now)" 'BEGIN { print b - a }')
}
line() { printf "%-10s %-6s %-14s %9.2f %8s\n" "$size" "$pairs" "$1" "$2" "$(rate "$pairs" "$2")"; }
for entry in "${sizes[@]}"; do
  size="${entry%%:*}"
  frames="${entry##*:}"
  w="${size%x*}"
  h="${size#*x}"
  pairs=$((frames - 1))
  seq="$work/seq_$size"
  "$sequence" "$seq" "$frames" "$w" "$h" >/dev/null
  case "$input" in
    ffv1) source="$work/v_$size.mkv"
          ffmpeg -loglevel error -y -framerate 25 -i "$seq/frame_%05d.png" -c:v ffv1 \
            -pix_fmt rgb24 "$source" ;;
    utvideo) source="$work/v_$size.mkv"
          ffmpeg -loglevel error -y -framerate 25 -i "$seq/frame_%05d.png" -c:v utvideo \
            -pix_fmt gbrp "$source" ;;
    frames) source="$seq" ;;
  esac
  name="$(basename "$source")"
  name="${name%.mkv}"
  for ((round = 1; round <= rounds; ++round)); do
    video_run default; t_default=$t
    video_run est --estimators "$cores"; t_est=$t
    video_run jobs --jobs "$cores"; t_jobs=$t

    rm -rf "$work/pairs"
    mkdir -p "$work/pairs"
    t0=$(now)
    for ((i = 1; i <= pairs; ++i)); do
      a=$(printf "%s/frame_%05d.png" "$seq" "$i")
      b=$(printf "%s/frame_%05d.png" "$seq" $((i + 1)))
      "$pmflow" "$a" "$b" "$work/pairs/$(printf "flow_%05d.flo" "$i")" "$work/pairs/preview.png" \
        >/dev/null
    done
    t_pairs=$(awk -v a="$t0" -v b="$(now)" 'BEGIN { print b - a }')

    video_run 1proc --jobs 1; t_1proc=$t
    video_run one_thread --jobs 1 --threads 1 --stats; t_one=$t
    estimate=$(sed -n 's/.*estimate \([0-9.]*\) s.*/\1/p' "$work/err_one_thread")

    for ((i = 1; i <= pairs; ++i)); do
      f=$(printf "flow_%05d.flo" "$i")
      for out in default est jobs 1proc one_thread; do
        if ! cmp -s "$work/pairs/$f" "$work/out_$out/$name/$f"; then
          echo "bench_video.sh: $out/$f differs from pmflow's" >&2
          exit 1
        fi
      done
    done
    line video_default "$t_default"
    line video_est "$t_est"
    line video_jobs "$t_jobs"
    line video_1proc "$t_1proc"
    line pair_by_pair "$t_pairs"
    line one_thread "$t_one"
    awk -v s="$size" -v e="$estimate" -v n="$pairs" -v c="$cores" -v d="$t_default" \
        -v p="$t_pairs" 'BEGIN {
      printf "%s: video_default / pair_by_pair = %.2fx; estimation on one core %.3f s a pair,", s, p / d, e / n
      printf " bound %.2f pairs/s = %.2fx pair_by_pair; flows identical to pmflow'"'"'s\n", c * n / e, c * n / e * p / n
    }'
  done
done
