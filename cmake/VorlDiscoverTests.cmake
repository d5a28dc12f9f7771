# vorl_discover_tests(<target> [TEST_PREFIX <prefix>] [EXTRA_ARGS <arg>...]
#                     [WORKING_DIRECTORY <dir>] [PROPERTIES <name> <value>...])
#
# Registers every test of the runner executable <target> with CTest, one CTest
# test per runner test, named after it (with <prefix> in front). The list is
# taken at test time from the executable's own `--list` output, again whenever
# the executable is newer than the list, so tests added or removed show up
# without re-running CMake. Each test runs as `<target> --exact <name>
# <EXTRA_ARGS>`; ignored tests are registered disabled. PROPERTIES are set on
# every test (e.g. TIMEOUT 120 or ENVIRONMENT VORL_MAX_PREEMPTIONS=2).
function(vorl_discover_tests target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "TEST_PREFIX;WORKING_DIRECTORY" "EXTRA_ARGS;PROPERTIES")
  if(arg_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "vorl_discover_tests: unknown arguments: ${arg_UNPARSED_ARGUMENTS}")
  endif()
  if(NOT TARGET ${target})
    message(FATAL_ERROR "vorl_discover_tests: `${target}` is not a target")
  endif()
  if(NOT arg_WORKING_DIRECTORY)
    set(arg_WORKING_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}")
  endif()

  set(base "${CMAKE_CURRENT_BINARY_DIR}/${target}_vorl")
  set(include_file "${base}_include.cmake")
  set(tests_file "${base}_tests.cmake")
  set(script "${CMAKE_CURRENT_FUNCTION_LIST_DIR}/VorlDiscoverTestsScript.cmake")

  # Arguments travel to the script as bracket arguments, so blanks and
  # semicolons inside them survive.
  set(props "")
  foreach(p IN LISTS arg_PROPERTIES)
    string(APPEND props " [==[${p}]==]")
  endforeach()
  set(extra "")
  foreach(a IN LISTS arg_EXTRA_ARGS)
    string(APPEND extra " [==[${a}]==]")
  endforeach()

  file(GENERATE OUTPUT "${include_file}" CONTENT
"set(VORL_EXE [==[$<TARGET_FILE:${target}>]==])
set(VORL_TESTS_FILE [==[${tests_file}]==])
if(EXISTS \"\${VORL_EXE}\")
  if(NOT EXISTS \"\${VORL_TESTS_FILE}\" OR \"\${VORL_EXE}\" IS_NEWER_THAN \"\${VORL_TESTS_FILE}\")
    set(VORL_TARGET [==[${target}]==])
    set(VORL_PREFIX [==[${arg_TEST_PREFIX}]==])
    set(VORL_WORKING_DIRECTORY [==[${arg_WORKING_DIRECTORY}]==])
    set(VORL_EXTRA_ARGS${extra})
    set(VORL_PROPERTIES${props})
    include([==[${script}]==])
  endif()
  include(\"\${VORL_TESTS_FILE}\")
else()
  add_test([==[${target}_NOT_BUILT]==] [==[${target}_NOT_BUILT]==])
endif()
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${include_file}")
endfunction()
