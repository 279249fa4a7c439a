#!/usr/bin/env bash
# Accuracy report: runs pmflow on every case of a data folder, scores each
# result against its ground truth and prints a Markdown table with
# per-dataset means.  Writes per case the flow, pmflow's preview and a
# montage (frame 1, the flow's preview, the truth's preview, the error map).
#
#   tools/accuracy_report.sh [-b BUILD_DIR] DATA_DIR OUT_DIR
#   tools/accuracy_report.sh [-b BUILD_DIR] --presets LIST [--copies N]
#                            [--no-opencv] DATA_DIR OUT_DIR
#
# With --presets (e.g. classic,accurate) it runs the preset comparison,
# tools/preset_report.py, instead of the per-case report below: every
# preset and OpenCV's DIS (ultrafast, fast, medium), DeepFlow and RLOF on
# every pair, on the stored frames and N noisy copies (default 2: +-1 grey
# level per byte, the same for every method), scored on gt.flo (KITTI too:
# all valid pixels); OUT_DIR receives report.md (also printed: EPE per pair
# and per dataset, time, the goals), results.json and epe_vs_time.png.
# --no-opencv leaves OpenCV's methods out.  It runs with /usr/bin/python3
# (Debian's python3-opencv, python3-matplotlib; tools/install_deps.sh
# --report); its exit status is the script's (0: every run succeeded).
# -p, -n and -x are the short forms of --presets, --copies and --no-opencv.
#
#   DATA_DIR   laid out as <dataset>/<case>/frame1.png, frame2.png, gt.flo
#   OUT_DIR    created if needed; receives <dataset>_<case>.flo,
#              <dataset>_<case>_preview.png, <dataset>_<case>_montage.png and
#              report.md (the table printed on standard output)
#   -b         build folder holding pmflow and tools/ (default: $PMFLOW_BUILD,
#              else <repository>/build)
#
# A case with flow_noc.png (KITTI) is scored against it, the non-occluded
# pixels of the original 16-bit ground truth, instead of gt.flo; the table's
# "truth" column says which file was used.  "seconds" is the estimation time
# pmflow prints on its "Running time (KWPF)" line.  Progress goes to standard
# error.
#
# Where the flow can be trusted: per case also the cost of each pixel
# (pmflow_confidence, <stem>_cost.pfm), the backward flow (pmflow on the
# swapped frames, <stem>_backward.flo) and pmflow_eval's sparsification by
# the cost, by the forward-backward consistency residual and by their rank
# mean (<stem>_eval.txt), the consistency mask (<stem>_consistency.png) and
# a montage with it as a fifth panel (<stem>_trust_montage.png); per
# dataset a sparsification plot
# (<dataset>_sparsification.png, curves averaged over the dataset's cases)
# and a second table, sparsification.md (also printed), of the areas under
# the curves (trapezoid rule over 0 to 95 % removed) and of the share of the
# gap between the random order and the oracle that each signal closes,
# (random - signal) / (random - oracle).
#
# A case where pmflow, pmflow_eval or pmflow_montage fails gets a row marked
# "FAILED: <program>" (no scores when pmflow or pmflow_eval failed; the means
# are over the scored cases and say how many); the report is still written,
# and the script ends with status 1 after naming every failed case on
# standard error.  Status 0 only when every case ran.
set -euo pipefail

repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${PMFLOW_BUILD:-$repo/build}"

usage() {
  # The header comment, up to the first line that is not one.
  awk 'NR > 1 && !/^#/ { exit } NR > 1 { sub(/^# ?/, ""); print }' "${BASH_SOURCE[0]}"
  exit 2
}

# The long options as their short forms, for getopts.
short() { case "$1" in --presets) printf %s -p ;; --copies) printf %s -n ;; esac; }
args=()
while [[ $# -gt 0 ]]; do
  case "$1" in
    --presets|--copies)
      [[ $# -ge 2 ]] || usage
      args+=("$(short "$1")" "$2"); shift 2 ;;
    --presets=*|--copies=*) args+=("$(short "${1%%=*}")" "${1#*=}"); shift ;;
    --no-opencv) args+=(-x); shift ;;
    --) args+=("$@"); break ;;
    *) args+=("$1"); shift ;;
  esac
done
set -- ${args[@]+"${args[@]}"}

presets=""
copies=""
opencv=1
while getopts "b:p:n:xh" opt; do
  case "$opt" in
    b) build="$OPTARG" ;;
    p) presets="$OPTARG" ;;
    n) copies="$OPTARG" ;;
    x) opencv=0 ;;
    *) usage ;;
  esac
done
shift $((OPTIND - 1))
[[ $# -eq 2 ]] || usage
data="$1"
out="$2"

if [[ -n "$presets" ]]; then
  report=(/usr/bin/python3 "$repo/tools/preset_report.py" --build "$build" --data "$data"
          --presets "$presets")
  [[ -z "$copies" ]] || report+=(--copies "$copies")
  [[ $opencv -eq 1 ]] || report+=(--no-opencv)
  exec "${report[@]}" "$out"
elif [[ -n "$copies" || $opencv -eq 0 ]]; then
  echo "accuracy_report.sh: --copies and --no-opencv go with --presets" >&2
  usage
fi

pmflow="$build/pmflow"
evaluate="$build/tools/pmflow_eval"
montage="$build/tools/pmflow_montage"
confidence="$build/tools/pmflow_confidence"
sparsification="$build/tools/pmflow_sparsification"
for program in "$pmflow" "$evaluate" "$montage" "$confidence" "$sparsification"; do
  if [[ ! -x "$program" ]]; then
    echo "accuracy_report.sh: missing $program (build first, or pass -b)" >&2
    exit 1
  fi
done
if [[ ! -d "$data" ]]; then
  echo "accuracy_report.sh: no data folder $data" >&2
  exit 1
fi
mkdir -p "$out"

# Value of a "name: value" line of pmflow_eval's report.
field() { sed -n "s/^$1: //p" <<<"$2"; }

# Rows of one dataset are collected as tab-separated
#   case size truth scored epe aae fl seconds
# and printed with the dataset's means once the dataset is done.
table="$out/report.md"
{
  echo "| dataset | case | size | truth | scored px | EPE (px) | AAE (°) | Fl (%) | seconds |"
  echo "|---|---|---|---|---:|---:|---:|---:|---:|"
} >"$table"

trust_table="$out/sparsification.md"
{
  echo "| dataset | case | scored px | oracle | random | cost | consistency | combined | cost: gap closed | consistency: gap closed | combined: gap closed |"
  echo "|---|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|"
} >"$trust_table"
# Areas of one eval report as a tab-separated row: oracle random cost
# consistency combined, then the three shares of the gap closed (%).
areas() {
  awk -F': ' '
    $1 == "sparsification_pixels" { px = $2 }
    $1 ~ /^area_/ { a[substr($1, 6)] = $2 }
    END {
      gap = a["random"] - a["oracle"]
      printf "%s\t%.4f\t%.4f\t%.4f\t%.4f\t%.4f", px, a["oracle"], a["random"], a["cost"], a["consistency"], a["combined"]
      split("cost consistency combined", k, " ")
      for (i = 1; i <= 3; i++) printf("\t%.1f", (gap > 0) ? 100 * (a["random"] - a[k[i]]) / gap : 0)
      printf "\n"
    }' "$1"
}

all_rows=""
failed=()
cases=0
for dataset_dir in "$data"/*/; do
  dataset="$(basename "$dataset_dir")"
  rows=""
  evals=()
  trust_rows=""
  for case_dir in "$dataset_dir"*/; do
    case_name="$(basename "$case_dir")"
    [[ -f "$case_dir/frame1.png" && -f "$case_dir/frame2.png" && -f "$case_dir/gt.flo" ]] || continue
    stem="$out/${dataset}_${case_name}"
    echo "accuracy_report.sh: $dataset/$case_name" >&2
    cases=$((cases + 1))

    if [[ -f "$case_dir/flow_noc.png" ]]; then
      truth="$case_dir/flow_noc.png"
      truth_label="flow_noc.png (non-occluded)"
    else
      truth="$case_dir/gt.flo"
      truth_label="gt.flo"
    fi

    if ! run="$("$pmflow" "$case_dir/frame1.png" "$case_dir/frame2.png" "$stem.flo" \
                 "${stem}_preview.png" 2>&1)"; then
      echo "accuracy_report.sh: pmflow failed on $dataset/$case_name:" >&2
      echo "$run" >&2
      rows+="$case_name"$'\t'"-"$'\t'"$truth_label"$'\t'"FAILED: pmflow"$'\n'
      failed+=("$dataset/$case_name")
      continue
    fi
    seconds="$(sed -n 's/^Running time (KWPF) is: *\([0-9.]*\) Seconds\.$/\1/p' <<<"$run")"

    if ! report="$("$evaluate" "$stem.flo" "$truth" 2>&1)"; then
      echo "accuracy_report.sh: pmflow_eval failed on $dataset/$case_name: $report" >&2
      rows+="$case_name"$'\t'"-"$'\t'"$truth_label"$'\t'"FAILED: pmflow_eval"$'\n'
      failed+=("$dataset/$case_name")
      continue
    fi
    if ! "$montage" "${stem}_montage.png" "$case_dir/frame1.png" "$stem.flo" "$truth" \
         --name "$dataset/$case_name" >&2; then
      echo "accuracy_report.sh: no montage for $dataset/$case_name" >&2
      failed+=("$dataset/$case_name (montage)")
    fi

    # The trust signals and the sparsification of this case.
    if "$confidence" "$case_dir/frame1.png" "$case_dir/frame2.png" "${stem}_cost.pfm" >&2 &&
       "$pmflow" "$case_dir/frame2.png" "$case_dir/frame1.png" "${stem}_backward.flo" \
         "${stem}_backward_preview.png" >/dev/null &&
       "$evaluate" "$stem.flo" "$truth" --cost "${stem}_cost.pfm" \
         --backward "${stem}_backward.flo" >"${stem}_eval.txt"; then
      evals+=("${stem}_eval.txt")
      trust_rows+="$case_name"$'\t'"$(areas "${stem}_eval.txt")"$'\n'
      if ! "$confidence" --consistency "$stem.flo" "${stem}_backward.flo" \
             "${stem}_consistency.png" >&2 ||
         ! "$montage" "${stem}_trust_montage.png" "$case_dir/frame1.png" "$stem.flo" "$truth" \
             --name "$dataset/$case_name" --consistency "${stem}_consistency.png" >&2; then
        echo "accuracy_report.sh: no consistency montage for $dataset/$case_name" >&2
        failed+=("$dataset/$case_name (consistency montage)")
      fi
    else
      echo "accuracy_report.sh: no sparsification for $dataset/$case_name" >&2
      failed+=("$dataset/$case_name (sparsification)")
    fi

    rows+="$case_name"$'\t'"$(field size "$report")"$'\t'"$truth_label"$'\t'
    rows+="$(field scored_pixels "$report")"$'\t'"$(field epe_px "$report")"$'\t'
    rows+="$(field aae_deg "$report")"$'\t'"$(field fl_percent "$report")"$'\t'"${seconds:-?}"$'\n'
  done
  [[ -n "$rows" ]] || continue
  all_rows+="$rows"
  if [[ ${#evals[@]} -gt 0 ]]; then
    if ! "$sparsification" "$out/${dataset}_sparsification.png" --title "$dataset" \
         "${evals[@]}" >/dev/null; then
      echo "accuracy_report.sh: no sparsification plot for $dataset" >&2
      failed+=("$dataset (sparsification plot)")
    fi
    printf '%s' "$trust_rows" | awk -F'\t' -v dataset="$dataset" '
      {
        printf "| %s | %s | %s | %.3f | %.3f | %.3f | %.3f | %.3f | %.0f %% | %.0f %% | %.0f %% |\n",
               dataset, $1, $2, $3, $4, $5, $6, $7, $8, $9, $10
        n++; for (i = 3; i <= 10; i++) m[i] += $i
      }
      END {
        if (n > 0)
          printf "| **%s mean** | %d %s | | **%.3f** | **%.3f** | **%.3f** | **%.3f** | **%.3f** | **%.0f %%** | **%.0f %%** | **%.0f %%** |\n",
                 dataset, n, (n == 1 ? "case" : "cases"), m[3] / n, m[4] / n, m[5] / n, m[6] / n,
                 m[7] / n, m[8] / n, m[9] / n, m[10] / n
      }' >>"$trust_table"
  fi
  # Case rows, then the mean of each column over the dataset's scored cases.
  printf '%s' "$rows" | awk -F'\t' -v dataset="$dataset" '
    NF < 8 { printf "| %s | %s | %s | %s | %s | | | | |\n", dataset, $1, $2, $3, $4; next }
    {
      printf "| %s | %s | %s | %s | %s | %.3f | %.3f | %.2f | %.3f |\n",
             dataset, $1, $2, $3, $4, $5, $6, $7, $8
      n++; epe += $5; aae += $6; fl += $7; sec += $8
    }
    END {
      if (n > 0)
        printf "| **%s mean** | %d %s | | | | **%.3f** | **%.3f** | **%.2f** | **%.3f** |\n",
               dataset, n, (n == 1 ? "case" : "cases"), epe / n, aae / n, fl / n, sec / n
    }' >>"$table"
done

# Mean over every scored case, all datasets together.
printf '%s' "$all_rows" | awk -F'\t' '
  NF == 8 { n++; epe += $5; aae += $6; fl += $7; sec += $8 }
  END {
    if (n > 0)
      printf "| **all cases mean** | %d cases | | | | **%.3f** | **%.3f** | **%.2f** | **%.3f** |\n",
             n, epe / n, aae / n, fl / n, sec / n
  }' >>"$table"

cat "$table"
echo
cat "$trust_table"
if [[ ${#failed[@]} -gt 0 ]]; then
  echo "accuracy_report.sh: ${#failed[@]} of $cases cases failed: ${failed[*]}" >&2
  exit 1
fi
