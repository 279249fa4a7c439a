#!/usr/bin/env bash
# Builds and runs the tests; exits non-zero if the build or any test fails.
#
#   bash tools/test.sh             Release build in build/, every test (those
#                                  of the data folder, label "data", included),
#                                  then the unit tests again as on a CPU whose
#                                  best vector target is SSE4 (PMFLOW_SIMD=sse4),
#                                  then the Python package: pip install .[batch]
#                                  into a fresh build/venv and pytest
#                                  tests/python
#   bash tools/test.sh --sanitize  AddressSanitizer + UndefinedBehaviorSanitizer
#                                  build in build-asan/ (LeakSanitizer checks
#                                  every process at exit, each pmflow run of
#                                  the tests included); every test but the
#                                  "data" label, then one whole pmflow run on
#                                  the smallest real pair when the data
#                                  folder exists
#   bash tools/test.sh --tsan      ThreadSanitizer build in build-tsan/: the
#                                  tests that use the library from several
#                                  threads at once (not part of CI: the build
#                                  takes long and the rest adds nothing here)
#
# PMFLOW_WERROR=1 in the environment builds with warnings as errors (CMake
# option PMFLOW_WERROR; .ci/run sets it).  PMFLOW_DATA_DIR names the data
# folder (default ../shared/data/flow beside the repository; the build and
# the Python tests both take it from there).
#
# The normal and --sanitize modes end with a summary of every stage, printed
# after ctest's and pytest's own closing lines (tools/test_summary.py reads
# the stages' JUnit files in <build>/test-results/), e.g. without the data
# folder, as root:
#
#   test.sh: summary
#   ctest: 1262 passed, 0 failed, 97 skipped (96 no data folder at ../shared/data/flow, 1 root)
#   ctest sse4-ceiling: 750 passed, 0 failed, 491 skipped (486 code path not on this CPU, 4 no data folder at ../shared/data/flow, 1 root)
#   pytest: 93 passed, 0 failed, 3 skipped (3 no data folder at ../shared/data/flow)
#   total: 2105 passed, 0 failed, 591 skipped (486 code path not on this CPU, 103 no data folder at ../shared/data/flow, 2 root)
#
# a line per stage (passed, failed, skipped grouped by the reason the tests
# print when they skip) and the total last; failed tests are listed by name
# just before it.  A failing stage does not stop the later ones; the exit
# status is non-zero when the build or anything in any stage failed.
set -euo pipefail

repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
data="${PMFLOW_DATA_DIR:-$repo/../shared/data/flow}"
werror=OFF
[[ "${PMFLOW_WERROR:-0}" == 1 ]] && werror=ON
summary=(python3 "$repo/tools/test_summary.py" --root "$repo")

mode="${1:-}"
case "$mode" in
  "")
    build="$repo/build"
    bash "$repo/tools/install_deps.sh"
    cmake -S "$repo" -B "$build" -DCMAKE_BUILD_TYPE=Release -DPMFLOW_WERROR="$werror" \
      -DPMFLOW_DATA_DIR="$data"
    cmake --build "$build" -j2
    cd "$build"
    results="$build/test-results"
    rm -rf "$results"
    mkdir -p "$results"
    failed=0
    stages=()
    ctest --output-on-failure -j2 --output-junit "$results/ctest.xml" || failed=1
    stages+=("ctest:ctest=$results/ctest.xml")
    # The release binaries must run on any x86-64 CPU: nothing outside the
    # run-time dispatch may need more than the baseline.  With the ceiling
    # at SSE4 every launcher's default, and every test of a path above it
    # skips, as on such a CPU.  (The checksum tests already run each path.)
    if [[ "$(uname -m)" == x86_64 ]]; then
      echo "test.sh: the unit tests again, as on a CPU whose best target is SSE4"
      log="$results/ctest-sse4.log"
      if PMFLOW_SIMD=sse4 ctest -j2 -LE 'data|checksum|emulated' --output-on-failure \
        --output-junit "$results/ctest-sse4.xml" >"$log" 2>&1; then
        grep -E "tests passed|Total Test time" "$log"
      else
        cat "$log"
        echo "test.sh: tests failed with PMFLOW_SIMD=sse4" >&2
        failed=1
      fi
      stages+=("ctest:ctest sse4-ceiling=$results/ctest-sse4.xml")
    fi
    # The Python package: a fresh virtual environment, the package installed
    # from this tree, its tests run against the command just built.  The
    # extension's build folder (build/python, pyproject.toml) is kept between
    # runs, so a second run recompiles only what changed; that needs the
    # build requirements in the environment (--no-build-isolation), since a
    # temporary build environment would give the compiler new paths each time.
    echo "test.sh: the Python package (pip install .[batch] into $build/venv, pytest tests/python)"
    py="$build/venv/bin/python"
    # Each step's failure is checked here: the function runs as the
    # condition of an if, where set -e does not apply.
    python_package() {
      rm -rf "$build/venv"
      python3 -m venv "$build/venv" || return 1
      "$py" -m pip install -q --disable-pip-version-check "scikit-build-core>=0.10" "nanobind>=2.0" \
        ninja numpy pytest || return 1
      # OpenCV is optional: without it the cases that compare with it skip.
      "$py" -m pip install -q --disable-pip-version-check opencv-python-headless ||
        echo "test.sh: opencv-python-headless not installed; the tests' OpenCV cases skip"
      # The fresh environment's nanobind sources are new files to the build:
      # ccache, when there is one, compiles them again from its cache.
      local launcher=()
      if command -v ccache >/dev/null 2>&1; then
        launcher=(--config-settings=cmake.define.CMAKE_CXX_COMPILER_LAUNCHER=ccache)
      fi
      # With the extra "batch": Dask distributed from PyPI, for pmflow.batch
      # and its tests (a scheduler and workers on 127.0.0.1).
      CMAKE_BUILD_PARALLEL_LEVEL=2 "$py" -m pip install -q --disable-pip-version-check \
        --no-build-isolation --config-settings=cmake.define.PMFLOW_WERROR="$werror" "${launcher[@]}" \
        "$repo[batch]" || return 1
    }
    if python_package; then
      # -rs: pytest lists each skip with its reason above its closing line.
      PMFLOW_BIN="$build/pmflow" PMFLOW_SAMPLE="$build/tools/pmflow_sample" \
        PMFLOW_VIDEO_BIN="$build/video/pmflow_video" PMFLOW_DATA_DIR="$data" \
        "$py" -m pytest -q -rs -p no:cacheprovider --junitxml="$results/pytest.xml" \
        "$repo/tests/python" || failed=1
      stages+=("pytest:pytest=$results/pytest.xml")
    else
      echo "test.sh: the Python package could not be installed; its tests did not run" >&2
      stages+=("notrun:pytest=the Python package could not be installed")
      failed=1
    fi
    "${summary[@]}" "${stages[@]}" || failed=1
    exit "$failed"
    ;;
  --sanitize)
    build="$repo/build-asan"
    bash "$repo/tools/install_deps.sh"
    # Optimised with debug lines: reports name the line, and the estimator's
    # tests stay fast enough.  No benchmarks: they are not tests.
    cmake -S "$repo" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPMFLOW_SANITIZE=ON \
      -DPMFLOW_BUILD_BENCH=OFF -DPMFLOW_WERROR="$werror" -DPMFLOW_DATA_DIR="$data"
    cmake --build "$build" -j2
    # Any report ends the process with a failure status: UBSan is fatal
    # (-fno-sanitize-recover), ASan and LSan are by default.  An allocation
    # that cannot be made returns null, as it does without ASan, so that the
    # code's own allocation-failure paths are what the tests see.
    export ASAN_OPTIONS="detect_leaks=1:allocator_may_return_null=1:strict_string_checks=1:detect_stack_use_after_return=1:check_initialization_order=1"
    export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
    cd "$build"
    results="$build/test-results"
    rm -rf "$results"
    mkdir -p "$results"
    failed=0
    # Left to the normal stage, where they all run:
    #  - the tests of the data folder (label "data": the checksums of every
    #    pair in three configurations, the accuracy bounds): they take too
    #    long here, and the whole run below covers the same code under the
    #    sanitizers (the generated pairs' checksums, label "generated", do
    #    run here);
    #  - the runs on emulated CPUs (label "emulated"): the sanitizers'
    #    runtime and the emulator do not go together, and the code is the
    #    same as in the checksum tests;
    #  - the installed library's test (label "install"): its consumer is a
    #    program of another project, built without the sanitizers, which an
    #    instrumented shared library cannot be loaded into;
    #  - RuxAllocDeathTest.FailureReportsAndExitsWithStatusOne and
    #    RuxCudaHelpers.FailingCallsAreReportedAndTheRunGoesOn: they ask for
    #    terabytes to reach the allocation-failure paths, and ASan's allocator
    #    prints its own warning for such requests on the standard error these
    #    tests compare.
    ctest --output-on-failure -j2 -LE 'data|emulated|install' -E \
      '^(RuxAllocDeathTest\.FailureReportsAndExitsWithStatusOne|RuxCudaHelpers\.FailingCallsAreReportedAndTheRunGoesOn)$' \
      --output-junit "$results/ctest.xml" || failed=1
    pair="$data/yosemite/yos9_yos10"
    whole="whole run on yosemite/yos9_yos10"
    if [[ ! -d "$data" ]]; then
      echo "test.sh: no data folder $data; whole pmflow run under the sanitizers skipped"
      whole_result="skipped:no data folder at $data"
    elif [[ ! -f "$pair/frame1.png" ]]; then
      echo "test.sh: no $pair/frame1.png; whole pmflow run under the sanitizers skipped"
      whole_result="skipped:the data folder has no yosemite/yos9_yos10"
    else
      out="$(mktemp -d "${TMPDIR:-/tmp}/pmflow_asan_XXXXXX")"
      trap 'rm -rf "$out"' EXIT
      echo "test.sh: whole pmflow run under the sanitizers on yosemite/yos9_yos10"
      # 316 x 252 pixels: 12 + 8 * 316 * 252 bytes.
      if (unset PMFLOW_HIDE_DEVICE; "$build/pmflow" "$pair/frame1.png" "$pair/frame2.png" \
        "$out/flow.flo" "$out/flow.png") &&
        [[ $(stat -c %s "$out/flow.flo") -eq 637068 ]]; then
        whole_result=passed
      else
        echo "test.sh: the whole run failed or wrote a flow file of the wrong size" >&2
        whole_result=failed
        failed=1
      fi
    fi
    "${summary[@]}" "ctest:ctest sanitizers=$results/ctest.xml" "result:$whole=$whole_result" ||
      failed=1
    exit "$failed"
    ;;
  --tsan)
    build="$repo/build-tsan"
    bash "$repo/tools/install_deps.sh"
    cmake -S "$repo" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPMFLOW_TSAN=ON \
      -DPMFLOW_BUILD_BENCH=OFF -DPMFLOW_WERROR="$werror"
    cmake --build "$build" -j2 --target pmflow_tests
    # One worker thread per estimation: the OpenMP runtime is not built with
    # ThreadSanitizer, so its own hand-offs between a team's threads would be
    # reported; what is checked is the callers' threads against each other.
    export TSAN_OPTIONS="halt_on_error=1"
    OMP_NUM_THREADS=1 "$build/tests/pmflow_tests" --gtest_filter='PmflowApi.ConcurrentEstimators*'
    ;;
  *)
    echo "usage: bash tools/test.sh [--sanitize | --tsan]" >&2
    exit 2
    ;;
esac
