#!/usr/bin/env bash
# Installs the Debian packages pmflow needs to build and test, if any is
# missing: compiler, CMake, make, libpng, libjpeg-turbo, Highway, GoogleTest,
# Google Benchmark, qemu-user (the tests run pmflow on emulated older
# CPUs), Python's venv module and headers (the Python package's tests), and
# FFmpeg's libraries and command (pmflow_video and the Python package decode
# with the libraries; the tests and benchmark make videos with the command).
# Runs apt-get as root (directly, or through sudo), and refreshes the
# package lists first only when something has to be installed.
#
#   install_deps.sh            what the build and the tests need
#   install_deps.sh --fuzz     also clang, its sanitizer and fuzzer runtimes
#                              and its OpenMP library (fuzz/run_fuzz.sh)
#   install_deps.sh --memory   also GNU time (tools/memory_report.sh)
#   install_deps.sh --report   also numpy, OpenCV (with its contrib modules)
#                              and matplotlib for /usr/bin/python3
#                              (tools/preset_report.py)
#   install_deps.sh --arm64    also the aarch64 cross compiler, qemu-user and
#                              the arm64 libraries (tools/test_aarch64.sh);
#                              adds the arm64 architecture to dpkg first
set -euo pipefail

packages=(cmake g++ make libpng-dev libjpeg62-turbo-dev libhwy-dev libgtest-dev libbenchmark-dev
          qemu-user python3-venv python3-dev libavformat-dev libavcodec-dev libswscale-dev
          libavutil-dev ffmpeg)
for option in "$@"; do
  case "$option" in
    --fuzz) packages+=(clang libclang-rt-14-dev libomp-dev) ;;
    --memory) packages+=(time) ;;
    --report) packages+=(python3-numpy python3-opencv python3-matplotlib) ;;
    --arm64)
      packages+=(g++-aarch64-linux-gnu qemu-user libpng-dev:arm64 libjpeg62-turbo-dev:arm64
                 libgtest-dev:arm64 libhwy-dev:arm64)
      if ! dpkg --print-foreign-architectures | grep -qx arm64; then
        if [[ $(id -u) -eq 0 ]]; then
          dpkg --add-architecture arm64
        else
          sudo dpkg --add-architecture arm64
        fi
      fi
      ;;
    *) echo "install_deps.sh: unknown option $option (use --fuzz, --memory, --report or --arm64)" >&2; exit 2 ;;
  esac
done

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [[ ${#missing[@]} -eq 0 ]]; then
  exit 0
fi

echo "install_deps.sh: installing ${missing[*]}" >&2
if [[ $(id -u) -eq 0 ]]; then
  as_root=()
elif command -v sudo >/dev/null 2>&1; then
  as_root=(sudo)
else
  echo "install_deps.sh: missing packages (${missing[*]}) and not root; install them as root" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
"${as_root[@]}" apt-get update
"${as_root[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
