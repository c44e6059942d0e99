# Debian 12 arm64 (64-bit ARM boxes).
#   scripts/make-sysroot.sh arm64
#   scripts/build.sh build-arm64 -DCMAKE_TOOLCHAIN_FILE=cmake/arm64.cmake
set(TRQ_ARCH arm64)
set(TRQ_TRIPLE aarch64-linux-gnu)
set(TRQ_PROCESSOR aarch64)
set(TRQ_QEMU_ARCH aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/cross-debian.cmake)
