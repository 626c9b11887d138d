# cmake -DSHIPPED="prog;..." -DSEAMED=prog -P check_no_test_seams.cmake
# Fails when a shipped program holds a symbol of a `testing` namespace (the
# platform's fault injection, or a test framework). SEAMED, a test program,
# must hold the platform's seam: proof that the check can see one.

# The lines of `nm -C program` that match `pattern`, filtered by grep: a
# regular expression over the whole symbol table in CMake takes minutes.
function(symbols_matching program pattern out)
  execute_process(COMMAND nm -C ${program} COMMAND grep -E -- "${pattern}"
                  RESULTS_VARIABLE rcs OUTPUT_VARIABLE text ERROR_VARIABLE err)
  list(GET rcs 0 nm_rc)
  list(GET rcs 1 grep_rc)
  if(NOT nm_rc EQUAL 0 OR grep_rc GREATER 1)
    message(FATAL_ERROR "nm ${program}: ${err}")
  endif()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

symbols_matching(${SEAMED} "platform::wfp::testing::fail_call" seamed)
if(seamed STREQUAL "")
  message(FATAL_ERROR "${SEAMED} holds no platform::wfp::testing symbols: the check cannot see them")
endif()

foreach(program IN LISTS SHIPPED)
  symbols_matching(${program} "[^A-Za-z0-9_]testing::" found)
  if(NOT found STREQUAL "")
    message(FATAL_ERROR "${program} holds test seams:\n${found}")
  endif()
  message(STATUS "${program}: no test seams")
endforeach()
