# Shared body of the cross toolchain files (armhf.cmake, arm64.cmake): Debian
# 12's cross compiler for TRQ_TRIPLE, linking against a sysroot that
# scripts/make-sysroot.sh unpacks from Debian's packages for TRQ_ARCH, and
# qemu-user to run what the build made (test discovery, CTest).
#
# The sysroot is <source>/sysroot/<arch> unless TRQ_SYSROOT says otherwise.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${TRQ_PROCESSOR})
set(CMAKE_C_COMPILER ${TRQ_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${TRQ_TRIPLE}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${TRQ_TRIPLE})

if(NOT TRQ_SYSROOT)
  if(DEFINED ENV{TRQ_SYSROOT})
    set(TRQ_SYSROOT $ENV{TRQ_SYSROOT})
  else()
    get_filename_component(TRQ_SYSROOT ${CMAKE_CURRENT_LIST_DIR}/../sysroot/${TRQ_ARCH} ABSOLUTE)
  endif()
endif()
if(NOT EXISTS ${TRQ_SYSROOT}/usr/include/${TRQ_TRIPLE})
  message(FATAL_ERROR "no ${TRQ_ARCH} sysroot in ${TRQ_SYSROOT}: run scripts/make-sysroot.sh ${TRQ_ARCH}")
endif()
# try_compile projects read the toolchain file again; they need the same root.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES TRQ_SYSROOT)
set(CMAKE_SYSROOT ${TRQ_SYSROOT})

# Libraries, headers and CMake packages from the sysroot only; programs (the
# Thrift compiler, pkg-config) from the build machine.
set(CMAKE_FIND_ROOT_PATH ${TRQ_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(ENV{PKG_CONFIG_DIR} "")
set(ENV{PKG_CONFIG_LIBDIR}
    "${TRQ_SYSROOT}/usr/lib/${TRQ_TRIPLE}/pkgconfig:${TRQ_SYSROOT}/usr/lib/pkgconfig:${TRQ_SYSROOT}/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_SYSROOT_DIR} ${TRQ_SYSROOT})

# lld links the cross build as it does the native one (the tree adds
# -fuse-ld=lld when that links), but a cross GCC asks for it as
# <triple>-ld.lld, which Debian does not ship: a folder of the build tree
# offers the one lld (it links every target) under the name GCC looks for first.
find_program(TRQ_LLD ld.lld)
if(TRQ_LLD)
  set(ld_dir ${CMAKE_BINARY_DIR}/CMakeFiles/ld)
  file(MAKE_DIRECTORY ${ld_dir})
  file(CREATE_LINK ${TRQ_LLD} ${ld_dir}/ld.lld SYMBOLIC)
  foreach(kind EXE SHARED MODULE)
    set(CMAKE_${kind}_LINKER_FLAGS_INIT -B${ld_dir})
  endforeach()
endif()

# Programs the tests start as children (the daemon, plug-in hosts) run through
# binfmt_misc's qemu, which finds the target's loader and libraries through
# QEMU_LD_PREFIX; the test programs pass it on.
find_program(TRQ_QEMU qemu-${TRQ_QEMU_ARCH}-static)
if(TRQ_QEMU)
  set(CMAKE_CROSSCOMPILING_EMULATOR /usr/bin/env QEMU_LD_PREFIX=${TRQ_SYSROOT} ${TRQ_QEMU})
endif()
