# kr_discover_test_suites(TARGET [TIMEOUT s] [ENVIRONMENT NAME=VALUE] [CASE_PROCESSES suite...])
#   Registers a GoogleTest program with CTest as one test per test suite, each run in a process of
#   its own (`--gtest_filter=Suite.*`), instead of one process per test case: a sanitized test
#   program's start costs about a second of CPU, which a suite of twenty cases paid twenty times.
#   The suites are listed when ctest runs (the program is asked with --gtest_list_tests), so a new
#   suite needs no configure. A test is named after its program and suite (`records_tests.TableTest`),
#   as two programs may hold suites of one name. A suite's timeout is TIMEOUT (default 300 s) for each started block
#   of ten cases it holds, so a long suite keeps the bound that each of its cases had.
#
#   A suite whose cases cannot share a process (a case that moves the process into a network
#   namespace, or that talks to its own private session bus through GDBus's one connection per
#   process) is named in CASE_PROCESSES and keeps a process per case.
#
# When run as a script (cmake -P), it writes the CTest file for one program.

if(CMAKE_SCRIPT_MODE_FILE)
  cmake_policy(VERSION 3.25)
  execute_process(COMMAND "${TEST_EXECUTABLE}" --gtest_list_tests
                  WORKING_DIRECTORY "${TEST_WORKING_DIR}"
                  TIMEOUT 60
                  OUTPUT_VARIABLE output
                  RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "Listing the tests of ${TEST_EXECUTABLE} failed (${result}):\n${output}")
  endif()
  string(REPLACE ";" "\\;" output "${output}")
  string(REPLACE "\n" ";" lines "${output}")
  set(suites)
  set(suite)
  foreach(line IN LISTS lines)
    if(line MATCHES "^  ([^ ]+)")
      # A case of the suite above; typed and value-parameterised names carry a comment after it.
      set(case "${CMAKE_MATCH_1}")
      if(NOT suite OR case MATCHES "^DISABLED_")
        continue()
      endif()
      list(APPEND "cases_${suite}" "${case}")
    elseif(line MATCHES "^([^ ]+)\\.( +#.*)?$")
      set(suite "${CMAKE_MATCH_1}")
      if(suite MATCHES "(^|/)DISABLED_")
        set(suite)
        continue()
      endif()
      list(APPEND suites "${suite}")
    endif()
  endforeach()
  list(REMOVE_DUPLICATES suites)

  set(common "WORKING_DIRECTORY [==[${TEST_WORKING_DIR}]==]")
  if(ENVIRONMENT)
    string(APPEND common " ENVIRONMENT [==[${ENVIRONMENT}]==]")
  endif()
  # ctest takes a match of the skip pattern over a failing exit, so a suite counts as skipped
  # only when its summary says that nothing passed, lists the skipped cases and ends there (a
  # failed case would be listed after them).
  set(all_skipped "\\[  PASSED  \\] 0 tests\\.\n\\[  SKIPPED \\] [0-9]+ tests?, listed below:\n(\\[  SKIPPED \\] [^\n]*\n)*\n?( *YOU HAVE [0-9]+ DISABLED TESTS?\n*)?$")
  set(script "")
  foreach(suite IN LISTS suites)
    list(LENGTH "cases_${suite}" count)
    if(count EQUAL 0)
      continue()
    endif()
    if(suite IN_LIST CASE_PROCESSES)
      foreach(case IN LISTS "cases_${suite}")
        string(APPEND script
               "add_test([==[${PREFIX}${suite}.${case}]==] [==[${TEST_EXECUTABLE}]==] "
               "[==[--gtest_filter=${suite}.${case}]==])\n"
               "set_tests_properties([==[${PREFIX}${suite}.${case}]==] PROPERTIES "
               "${common} TIMEOUT ${TIMEOUT} SKIP_REGULAR_EXPRESSION [==[\\[  SKIPPED \\]]==])\n")
      endforeach()
      continue()
    endif()
    math(EXPR timeout "${TIMEOUT} * ((${count} + 9) / 10)")
    string(APPEND script
           "add_test([==[${PREFIX}${suite}]==] [==[${TEST_EXECUTABLE}]==] "
           "[==[--gtest_filter=${suite}.*]==])\n"
           "set_tests_properties([==[${PREFIX}${suite}]==] PROPERTIES "
           "${common} TIMEOUT ${timeout} SKIP_REGULAR_EXPRESSION [==[${all_skipped}]==])\n")
  endforeach()
  file(WRITE "${CTEST_FILE}" "${script}")
  return()
endif()

set(KR_TEST_SUITES_SCRIPT "${CMAKE_CURRENT_LIST_FILE}")

function(kr_discover_test_suites target)
  cmake_parse_arguments(S "" "TIMEOUT;ENVIRONMENT" "CASE_PROCESSES" ${ARGN})
  if(NOT S_TIMEOUT)
    set(S_TIMEOUT 300)
  endif()
  set(base "${CMAKE_CURRENT_BINARY_DIR}/${target}_suites")
  # Read by ctest before it runs anything: lists the suites again only when the program changed.
  file(GENERATE OUTPUT "${base}_include.cmake" CONTENT
"if(NOT EXISTS [==[${base}_tests.cmake]==] OR
   [==[$<TARGET_FILE:${target}>]==] IS_NEWER_THAN [==[${base}_tests.cmake]==] OR
   [==[${KR_TEST_SUITES_SCRIPT}]==] IS_NEWER_THAN [==[${base}_tests.cmake]==])
  execute_process(COMMAND [==[${CMAKE_COMMAND}]==]
                          [==[-DTEST_EXECUTABLE=$<TARGET_FILE:${target}>]==]
                          [==[-DTEST_WORKING_DIR=${CMAKE_CURRENT_BINARY_DIR}]==]
                          [==[-DCTEST_FILE=${base}_tests.cmake]==]
                          [==[-DTIMEOUT=${S_TIMEOUT}]==]
                          [==[-DPREFIX=$<TARGET_FILE_NAME:${target}>.]==]
                          [==[-DCASE_PROCESSES=${S_CASE_PROCESSES}]==]
                          [==[-DENVIRONMENT=${S_ENVIRONMENT}]==]
                          -P [==[${KR_TEST_SUITES_SCRIPT}]==]
                  RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    add_test([==[${target}_NOT_LISTED]==] [==[${target}_NOT_LISTED]==])
  endif()
endif()
if(EXISTS [==[${base}_tests.cmake]==])
  include([==[${base}_tests.cmake]==])
endif()
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${base}_include.cmake")
endfunction()
