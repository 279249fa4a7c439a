#!/usr/bin/env bash
# Pairs per second of pmflow_video on a whole generated sequence, against
# pmflow run pair by pair (one process per pair, wall time), in the same run.
#
#   bench/bench_video.sh [-b BUILD_DIR] [-r ROUNDS] [SIZE:FRAMES ...]
#
#   -b BUILD_DIR  build folder holding pmflow, video/pmflow_video and
#                 tools/pmflow_sequence (default: $PMFLOW_BUILD, else
#                 <repository>/build)
#   -r ROUNDS     rounds of the three measurements, interleaved (default 1)
#   SIZE:FRAMES   sequences to time (default 1024x436:21 584x388:21
#                 1920x1080:7); the width a multiple of 4
#
# For each size: pmflow_sequence writes the frames (a textured background
# and a layer moving at known speeds), ffmpeg encodes them as a lossless
# FFV1 rgb24 video, then, interleaved:
#   video_jobs     pmflow_video on the video, default cores use (one process
#                  per core, one thread each)
#   video_1proc    pmflow_video --jobs 1 (one process, its pairs on all cores)
#   pair_by_pair   pmflow frame_i.png frame_i+1.png, one process per pair
# and prints each one's wall seconds and pairs/s, and the ratio of
# video_jobs to pair_by_pair.  The flows of pmflow_video are checked byte
# for byte against pmflow's.  Needs the ffmpeg command.
set -euo pipefail

repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${PMFLOW_BUILD:-$repo/build}"
rounds=1
while getopts "b:r:h" opt; do
  case "$opt" in
    b) build="$OPTARG" ;;
    r) rounds="$OPTARG" ;;
    *) sed -n '2,24p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//'; exit 2 ;;
  esac
done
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

echo "machine: $(grep -m1 'model name' /proc/cpuinfo | sed 's/.*: //'), $(nproc) cores," \
     "load average $(cut -d' ' -f1-3 /proc/loadavg)"
printf "%-10s %-6s %-13s %9s %8s\n" size pairs run seconds pairs/s
for entry in "${sizes[@]}"; do
  size="${entry%%:*}"
  frames="${entry##*:}"
  w="${size%x*}"
  h="${size#*x}"
  pairs=$((frames - 1))
  seq="$work/seq_$size"
  "$sequence" "$seq" "$frames" "$w" "$h" >/dev/null
  ffmpeg -loglevel error -y -framerate 25 -i "$seq/frame_%05d.png" -c:v ffv1 -pix_fmt rgb24 \
    "$work/v_$size.mkv"
  for ((round = 1; round <= rounds; ++round)); do
    rm -rf "$work/out_jobs" "$work/out_1proc" "$work/pairs"
    mkdir -p "$work/pairs"

    t0=$(now)
    "$video" --quiet "$work/v_$size.mkv" -o "$work/out_jobs" >/dev/null
    t_jobs=$(awk -v a="$t0" -v b="$(now)" 'BEGIN { print b - a }')

    t0=$(now)
    "$video" --quiet --jobs 1 "$work/v_$size.mkv" -o "$work/out_1proc" >/dev/null
    t_1proc=$(awk -v a="$t0" -v b="$(now)" 'BEGIN { print b - a }')

    t0=$(now)
    for ((i = 1; i <= pairs; ++i)); do
      a=$(printf "%s/frame_%05d.png" "$seq" "$i")
      b=$(printf "%s/frame_%05d.png" "$seq" $((i + 1)))
      "$pmflow" "$a" "$b" "$work/pairs/$(printf "flow_%05d.flo" "$i")" "$work/pairs/preview.png" \
        >/dev/null
    done
    t_pairs=$(awk -v a="$t0" -v b="$(now)" 'BEGIN { print b - a }')

    for ((i = 1; i <= pairs; ++i)); do
      f=$(printf "flow_%05d.flo" "$i")
      for out in out_jobs out_1proc; do
        if ! cmp -s "$work/pairs/$f" "$work/$out/v_$size/$f"; then
          echo "bench_video.sh: $out/$f differs from pmflow's" >&2
          exit 1
        fi
      done
    done
    printf "%-10s %-6s %-13s %9.2f %8s\n" "$size" "$pairs" video_jobs "$t_jobs" "$(rate "$pairs" "$t_jobs")"
    printf "%-10s %-6s %-13s %9.2f %8s\n" "$size" "$pairs" video_1proc "$t_1proc" "$(rate "$pairs" "$t_1proc")"
    printf "%-10s %-6s %-13s %9.2f %8s\n" "$size" "$pairs" pair_by_pair "$t_pairs" "$(rate "$pairs" "$t_pairs")"
    echo "$size: video_jobs / pair_by_pair = $(awk -v a="$t_pairs" -v b="$t_jobs" 'BEGIN { printf "%.2f", a / b }')x;" \
         "flows identical to pmflow's"
  done
done
