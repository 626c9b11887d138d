# cmake -DSHIPPED="prog;..." -DSEAMED=prog -P check_no_test_seams.cmake
# Fails when a shipped program holds a symbol of a `testing` namespace (the
# platform's fault injection, or a test framework). SEAMED, a test program,
# must hold the platform's seam: proof that the check can see one.

function(symbols_of program out)
  execute_process(COMMAND nm -C ${program} RESULT_VARIABLE rc OUTPUT_VARIABLE text ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "nm ${program}: ${err}")
  endif()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

symbols_of(${SEAMED} seamed)
if(NOT seamed MATCHES "platform::wfp::testing::fail_call")
  message(FATAL_ERROR "${SEAMED} holds no platform::wfp::testing symbols: the check cannot see them")
endif()

foreach(program IN LISTS SHIPPED)
  symbols_of(${program} text)
  string(REGEX MATCHALL "[^\n]*[^A-Za-z0-9_\n]testing::[^\n]*" found "${text}")
  if(found)
    list(JOIN found "\n" lines)
    message(FATAL_ERROR "${program} holds test seams:\n${lines}")
  endif()
  message(STATUS "${program}: no test seams")
endforeach()
