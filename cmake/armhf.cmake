# Debian 12 armhf (the unit's own platform): 32-bit ARM, hard float.
#   scripts/make-sysroot.sh armhf
#   scripts/build.sh build-armhf -DCMAKE_TOOLCHAIN_FILE=cmake/armhf.cmake
set(TRQ_ARCH armhf)
set(TRQ_TRIPLE arm-linux-gnueabihf)
set(TRQ_PROCESSOR arm)
set(TRQ_QEMU_ARCH arm)
include(${CMAKE_CURRENT_LIST_DIR}/cross-debian.cmake)
# GCC 12 notes on every function passing certain structs by value that the ABI
# of GCC 7.1 passed them differently; everything here is built by one compiler.
set(CMAKE_CXX_FLAGS_INIT -Wno-psabi)
