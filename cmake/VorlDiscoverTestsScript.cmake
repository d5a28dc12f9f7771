# Run by CTest through the file vorl_discover_tests() writes: asks the runner
# executable for its tests and writes one add_test() per test to
# VORL_TESTS_FILE. A listing that fails stops CTest with the program's output.

function(vorl_list_tests out_var)
  execute_process(
    COMMAND "${VORL_EXE}" --list --format terse ${ARGN}
    WORKING_DIRECTORY "${VORL_WORKING_DIRECTORY}"
    RESULT_VARIABLE result
    OUTPUT_VARIABLE output
    ERROR_VARIABLE error
    TIMEOUT 60)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "vorl_discover_tests: `${VORL_EXE} --list --format terse ${ARGN}` failed "
                        "(${result}):\n${output}${error}")
  endif()
  # One "NAME: test" line per test; benchmarks are not CTest tests.
  string(REPLACE ";" "\\;" output "${output}")
  string(REPLACE "\n" ";" lines "${output}")
  set(names "")
  foreach(line IN LISTS lines)
    if(line MATCHES "^(.+): test$")
      list(APPEND names "${CMAKE_MATCH_1}")
    endif()
  endforeach()
  set(${out_var} "${names}" PARENT_SCOPE)
endfunction()

vorl_list_tests(all)
vorl_list_tests(ignored --ignored)

set(content "")
foreach(name IN LISTS all)
  set(test "${VORL_PREFIX}${name}")
  set(args "")
  foreach(a IN LISTS VORL_EXTRA_ARGS)
    string(APPEND args " [==[${a}]==]")
  endforeach()
  string(APPEND content
    "add_test([==[${test}]==] [==[${VORL_EXE}]==] --exact [==[${name}]==]${args})\n"
    "set_tests_properties([==[${test}]==] PROPERTIES WORKING_DIRECTORY [==[${VORL_WORKING_DIRECTORY}]==])\n")
  list(FIND ignored "${name}" at)
  if(NOT at EQUAL -1)
    string(APPEND content "set_tests_properties([==[${test}]==] PROPERTIES DISABLED TRUE)\n")
  endif()
  if(VORL_PROPERTIES)
    set(props "")
    foreach(p IN LISTS VORL_PROPERTIES)
      string(APPEND props " [==[${p}]==]")
    endforeach()
    string(APPEND content "set_tests_properties([==[${test}]==] PROPERTIES${props})\n")
  endif()
endforeach()
file(WRITE "${VORL_TESTS_FILE}" "${content}")
