# trq_source_date(VAR FORMAT): the time of SOURCE_DATE_EPOCH, or when it is
# not set of the checkout's last commit (the configure time outside a
# checkout), in FORMAT (the codes of string(TIMESTAMP)), UTC. What the build
# writes of its own date comes from here, so two builds of one commit are
# the same bytes.
function(trq_source_date var format)
  set(given "$ENV{SOURCE_DATE_EPOCH}")
  set(epoch "${given}")
  if(epoch STREQUAL "")
    execute_process(COMMAND git -C ${PROJECT_SOURCE_DIR} log -1 --format=%ct OUTPUT_VARIABLE epoch
                    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0 OR NOT epoch MATCHES "^[0-9]+$")
      set(epoch "")
    endif()
  endif()
  if(NOT epoch STREQUAL "")
    set(ENV{SOURCE_DATE_EPOCH} "${epoch}")
  endif()
  string(TIMESTAMP out "${format}" UTC)
  if(given STREQUAL "")
    unset(ENV{SOURCE_DATE_EPOCH})
  endif()
  set(${var} "${out}" PARENT_SCOPE)
endfunction()
