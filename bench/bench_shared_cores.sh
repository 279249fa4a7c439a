#!/usr/bin/env bash
# pmflow on one pair with 1 and 2 worker threads, on the machine as it is
# ("idle") and beside N busy processes ("busy"), in interleaved rounds.
#
#   bench/bench_shared_cores.sh [-b BUILD_DIR] [-r ROUNDS] [-n BUSY] [-p PAIR]
#                               [-s SETTING]... [-T THREADS] [-c CONDITIONS]
#
#   -b BUILD_DIR  build folder holding pmflow and tools/pmflow_sample
#                 (default: $PMFLOW_BUILD, else <repository>/build)
#   -r ROUNDS     interleaved rounds (default 5)
#   -n BUSY       busy processes beside pmflow in the busy condition
#                 (default: the number of cores)
#   -p PAIR       folder holding frame1.png and frame2.png (default: the
#                 data pair sintel/alley_1_clean_0002 when the data folder is
#                 there, else a 1024x436 pair made by pmflow_sample)
#   -s SETTING    a wait setting to time, as space-separated VAR=VALUE
#                 assignments added to the environment of pmflow; "default"
#                 (the default) is pmflow as a user starts it.  Repeat -s to
#                 compare settings side by side, e.g.
#                   -s default -s OMP_WAIT_POLICY=active -s GOMP_SPINCOUNT=10000
#                 OMP_WAIT_POLICY and GOMP_SPINCOUNT are removed from the
#                 environment first, so every setting starts from the same one.
#   -T THREADS    the larger thread count (default 2); always against 1
#   -c CONDITIONS idle, busy or both (default both)
#
# A busy process is `sh -c 'while :; do :; done'` under `timeout`, started
# before the runs of the busy condition of a round and killed after them
# (and when the script ends in any way); the timeout bounds each one even if
# the script itself is killed with SIGKILL.
#
# Prints the CPU, the load average before and after, and for each condition
# and setting the median wall and CPU (user + system) seconds of 1 and
# THREADS threads and the median over rounds of wall(1) / wall(THREADS): the
# speedup of the threads, measured side by side.  Against the first setting
# it also prints each setting's median of wall(setting) / wall(first),
# round by round.  Every run's flow must have the same bytes: the script
# ends with status 1 otherwise.
set -euo pipefail

repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${PMFLOW_BUILD:-$repo/build}"
rounds=5
busy=$(nproc)
pair=""
threads=2
which=both
settings=()
while getopts "b:r:n:p:s:T:c:h" opt; do
  case "$opt" in
    b) build="$OPTARG" ;;
    r) rounds="$OPTARG" ;;
    n) busy="$OPTARG" ;;
    p) pair="$OPTARG" ;;
    s) settings+=("$OPTARG") ;;
    T) threads="$OPTARG" ;;
    c) which="$OPTARG" ;;
    *) sed -n '2,37p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//'; exit 2 ;;
  esac
done
[[ ${#settings[@]} -gt 0 ]] || settings=(default)
case "$which" in
  idle | busy | both) ;;
  *) echo "bench_shared_cores.sh: -c takes idle, busy or both, not $which" >&2; exit 2 ;;
esac
for v in "$rounds" "$busy" "$threads"; do
  [[ "$v" =~ ^[0-9]+$ ]] || { echo "bench_shared_cores.sh: $v is not a whole number" >&2; exit 2; }
done
for s in "${settings[@]}"; do
  [[ "$s" == default ]] && continue
  for a in $s; do
    [[ "$a" =~ ^[A-Za-z_][A-Za-z0-9_]*=.*$ ]] || {
      echo "bench_shared_cores.sh: -s takes VAR=VALUE assignments or default, not '$a'" >&2
      exit 2
    }
  done
done

pmflow="$build/pmflow"
[[ -x "$pmflow" ]] || { echo "bench_shared_cores.sh: $pmflow is missing (build it first)" >&2; exit 1; }

work="$(mktemp -d)"
busy_pids=()
stop_busy() {
  local p
  for p in "${busy_pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${busy_pids[@]}"; do wait "$p" 2>/dev/null || true; done
  busy_pids=()
}
trap 'stop_busy; rm -rf "$work"' EXIT

if [[ -z "$pair" ]]; then
  data="$repo/../shared/data/flow/sintel/alley_1_clean_0002"
  if [[ -f "$data/frame1.png" ]]; then
    pair="$data"
  else
    sample="$build/tools/pmflow_sample"
    [[ -x "$sample" ]] || { echo "bench_shared_cores.sh: $sample is missing (build it first)" >&2; exit 1; }
    "$sample" "$work/pair" 1024 436 >/dev/null
    pair="$work/pair"
  fi
fi
for f in frame1.png frame2.png; do
  [[ -f "$pair/$f" ]] || { echo "bench_shared_cores.sh: $pair/$f is missing" >&2; exit 1; }
done

start_busy() {
  local i
  for ((i = 0; i < busy; ++i)); do
    # Bounded: a busy loop outlives nothing by more than ten minutes.
    timeout 600 sh -c 'while :; do :; done' &
    busy_pids+=($!)
  done
  sleep 0.2  # let them reach the cores
}

# run COND SETTING_INDEX THREADS ROUND: one timed pmflow; appends
# "cond setting threads round wall cpu" to $work/times.
run() {
  local cond="$1" si="$2" t="$3" round="$4"
  local -a envs=(env -u OMP_WAIT_POLICY -u GOMP_SPINCOUNT "OMP_NUM_THREADS=$t")
  [[ "${settings[$si]}" == default ]] || envs+=(${settings[$si]})
  local out="$work/flow_${cond}_${si}_${t}_${round}.flo"
  local times
  times=$( { TIMEFORMAT='%R %U %S'; time "${envs[@]}" "$pmflow" "$pair/frame1.png" "$pair/frame2.png" \
             "$out" "$work/color.png" >/dev/null 2>"$work/err"; } 2>&1 ) || {
    echo "bench_shared_cores.sh: pmflow failed:" >&2
    cat "$work/err" >&2
    exit 1
  }
  read -r wall user sys <<<"$times"
  echo "$cond $si $t $round $wall $(awk -v u="$user" -v s="$sys" 'BEGIN { print u + s }')" >>"$work/times"
  if [[ -f "$work/first.flo" ]]; then
    cmp -s "$work/first.flo" "$out" || {
      echo "bench_shared_cores.sh: the flow of $cond, setting '${settings[$si]}', $t threads differs" >&2
      exit 1
    }
    rm -f "$out"
  else
    mv "$out" "$work/first.flo"
  fi
}

cpu=$(lscpu | sed -n 's/^Model name: *//p' | head -1)
echo "machine: ${cpu:-unknown CPU}, $(nproc) cores; pair: $pair"
echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg); $rounds rounds; busy condition: $busy busy processes"
echo "user environment: OMP_WAIT_POLICY=${OMP_WAIT_POLICY-<unset>} GOMP_SPINCOUNT=${GOMP_SPINCOUNT-<unset>}" \
     "PMFLOW_SIMD=${PMFLOW_SIMD-<unset>} (the first two are removed for every run)"
for si in "${!settings[@]}"; do echo "setting $si: ${settings[$si]}"; done

: >"$work/times"
for ((round = 1; round <= rounds; ++round)); do
  # Alternate which condition and thread count go first.
  if ((round % 2)); then conds=(idle busy); ts=(1 "$threads"); else conds=(busy idle); ts=("$threads" 1); fi
  [[ "$which" == both ]] || conds=("$which")
  for cond in "${conds[@]}"; do
    [[ "$cond" == busy ]] && start_busy
    for si in "${!settings[@]}"; do
      for t in "${ts[@]}"; do run "$cond" "$si" "$t" "$round"; done
    done
    [[ "$cond" == busy ]] && stop_busy
  done
done

echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "flow bytes: the same in all $(wc -l <"$work/times") runs"
echo
awk -v T="$threads" -v nset="${#settings[@]}" '
  function median(list,    n, a, i, j, x) {
    n = split(list, a, " ")
    for (i = 2; i <= n; ++i) { x = a[i]; for (j = i - 1; j >= 1 && a[j] > x; --j) a[j + 1] = a[j]; a[j + 1] = x }
    return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
  }
  { wall[$1, $2, $3, $4] = $5; cpu[$1, $2, $3, $4] = $6; conds[$1] = 1; rounds[$4] = 1 }
  END {
    printf "%-5s %-8s %9s %8s %9s %8s %9s %11s\n", "cond", "setting", "wall 1T", "cpu 1T",
           "wall " T "T", "cpu " T "T", "1T/" T "T", "vs setting0"
    split("idle busy", order, " ")
    for (c = 1; c <= 2; ++c) {
      cond = order[c]
      if (!(cond in conds)) continue
      for (s = 0; s < nset; ++s) {
        w1 = c1 = wT = cT = sp = rel = ""
        for (r in rounds) {
          w1 = w1 " " wall[cond, s, 1, r]; c1 = c1 " " cpu[cond, s, 1, r]
          wT = wT " " wall[cond, s, T, r]; cT = cT " " cpu[cond, s, T, r]
          sp = sp " " wall[cond, s, 1, r] / wall[cond, s, T, r]
          rel = rel " " wall[cond, s, T, r] / wall[cond, 0, T, r]
        }
        printf "%-5s %-8s %9.3f %8.3f %9.3f %8.3f %8.2fx %10.3f\n", cond, s, median(w1), median(c1),
               median(wT), median(cT), median(sp), median(rel)
      }
    }
    print ""
    print "seconds: medians over rounds; 1T/" T "T: median of wall(1 thread) / wall(" T " threads), round by round;"
    print "vs setting0: median of wall(" T " threads, setting) / wall(" T " threads, setting 0), round by round"
  }' "$work/times"
