#!/usr/bin/env bash
# Installs the build into a temporary prefix (cmake --install), then builds
# tests/consumer against it with find_package(pmflow) and runs it.
#
#   check_install.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build="${1:?usage: check_install.sh BUILD_DIR SOURCE_DIR}"
source="${2:?usage: check_install.sh BUILD_DIR SOURCE_DIR}"
work="$(mktemp -d "${TMPDIR:-/tmp}/pmflow_install_XXXXXX")"
trap 'rm -rf "$work"' EXIT
cmake --install "$build" --prefix "$work/prefix" >"$work/install.log"
for f in include/pmflow/pmflow.h include/pmflow/files.h include/pmflow/scores.h lib/libpmflow.so lib/cmake/pmflow/pmflowConfig.cmake bin/pmflow; do
  if [[ ! -e "$work/prefix/$f" && ! -e "$work/prefix/${f/lib\//lib64/}" ]]; then
    echo "check_install.sh: $f was not installed"
    exit 1
  fi
done
cmake -S "$source/tests/consumer" -B "$work/consumer" -DCMAKE_PREFIX_PATH="$work/prefix" \
  -DCMAKE_BUILD_TYPE=Release >"$work/configure.log" || { cat "$work/configure.log"; exit 1; }
cmake --build "$work/consumer" >"$work/build.log" 2>&1 || { cat "$work/build.log"; exit 1; }
# The installed library, not the build tree's: the prefix is the only place
# the consumer is told about.  It writes its .flo file into the work folder.
LD_LIBRARY_PATH="$work/prefix/lib:$work/prefix/lib64" "$work/consumer/consumer" "$work"
