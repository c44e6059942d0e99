# Debian's hardening flags, as dpkg-buildflags gives them for the tree's
# architecture (stack protector, format checks, _FORTIFY_SOURCE, full RELRO
# and immediate binding), on every optimised tree that no sanitizer builds:
# the packaged daemon comes from such a tree. The optimisation and debug
# levels stay the build type's. -Wdate-time is left out: the banner's date
# is fixed by SOURCE_DATE_EPOCH (main/CMakeLists.txt), not by the clock.
#
# Paths of the source and build trees are mapped to "." in what the
# compiler writes, so a package built from another folder is the same bytes.
option(TRQ_HARDEN "Build with Debian's hardening flags (dpkg-buildflags)" ON)
if(NOT TRQ_HARDEN OR TRQ_SANITIZE OR TRQ_TSAN OR CMAKE_BUILD_TYPE STREQUAL "Debug")
  return()
endif()
find_program(TRQ_DPKG_BUILDFLAGS dpkg-buildflags)
if(NOT TRQ_DPKG_BUILDFLAGS)
  message(STATUS "dpkg-buildflags not found: building without Debian's hardening flags")
  return()
endif()

set(buildflags_env DEB_BUILD_MAINT_OPTIONS=hardening=+all)
if(TRQ_ARCH)
  list(APPEND buildflags_env DEB_HOST_ARCH=${TRQ_ARCH})
endif()
# trq_buildflags(VAR FLAG): the flags of dpkg-buildflags' FLAG (CPPFLAGS...)
# as a list, without the ones the tree sets itself.
function(trq_buildflags var flag)
  execute_process(COMMAND ${CMAKE_COMMAND} -E env ${buildflags_env} ${TRQ_DPKG_BUILDFLAGS} --get ${flag}
                  OUTPUT_VARIABLE out OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  separate_arguments(out UNIX_COMMAND "${out}")
  list(FILTER out EXCLUDE REGEX "^(-g[0-9]*|-O[0-9s]?|-Wdate-time|-ffile-prefix-map=.*)$")
  set(${var} ${out} PARENT_SCOPE)
endfunction()

trq_buildflags(cppflags CPPFLAGS)
trq_buildflags(cxxflags CXXFLAGS)
trq_buildflags(ldflags LDFLAGS)
add_compile_options(${cppflags} ${cxxflags} -ffile-prefix-map=${CMAKE_SOURCE_DIR}=.
                    -ffile-prefix-map=${CMAKE_BINARY_DIR}=.)
add_link_options(${ldflags})
message(STATUS "Hardening flags: ${cppflags} ${cxxflags} ${ldflags}")
