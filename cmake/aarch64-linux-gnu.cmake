# Cross build for 64-bit ARM Linux with Debian's cross compiler
# (g++-aarch64-linux-gnu) against the :arm64 -dev packages (libpng-dev:arm64,
# libjpeg62-turbo-dev:arm64, libgtest-dev:arm64; tools/install_deps.sh
# --arm64 installs them).
#
#   cmake -S . -B build-arm64 -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake
#
# The programs run on this machine under qemu-user:
#   qemu-aarch64 -L /usr/aarch64-linux-gnu -E LD_LIBRARY_PATH=/usr/aarch64-linux-gnu/lib \
#       build-arm64/pmflow ...
# CMAKE_CROSSCOMPILING_EMULATOR makes ctest and gtest_discover_tests do that
# by themselves.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

# Debian multiarch: the :arm64 packages put their libraries and CMake
# package files under /usr/lib/aarch64-linux-gnu and share the headers of
# /usr/include; the cross compiler brings its own libc, libstdc++ and libgomp.
# Searching by library architecture finds the arm64 libraries and never the
# x86-64 ones of /usr/lib/x86_64-linux-gnu.
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
# pkg-config (FFmpeg for pmflow_video) likewise reads only the arm64 package
# files; without FFmpeg's :arm64 -dev packages pmflow_video is left out
# rather than built against the host's x86-64 headers and libraries.
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig")

# The emulator runs the programs against the cross compiler's own C library
# (ld.so and libc.so.6 of /usr/aarch64-linux-gnu/lib, the pair they were
# linked with).  -L alone is not enough: the dynamic loader of that prefix
# then takes libc.so.6 of the libc6:arm64 package from the host's ld.so.cache,
# and when the two Debian versions differ the mismatched pair hangs in the
# first pthread_create (OpenMP's second thread).
find_program(PMFLOW_QEMU_AARCH64 qemu-aarch64)
if(PMFLOW_QEMU_AARCH64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${PMFLOW_QEMU_AARCH64} -L /usr/aarch64-linux-gnu
      -E LD_LIBRARY_PATH=/usr/aarch64-linux-gnu/lib)
endif()
