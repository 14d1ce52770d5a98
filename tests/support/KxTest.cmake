# A GoogleTest executable of a test folder, linked with the shared test
# support, its helper binaries built before it and its cases registered:
#
#   include(${CMAKE_SOURCE_DIR}/tests/support/KxTest.cmake)
#   kx_gtest(<target> <sources>...
#            [LIBS <libraries>...]           besides the support and GoogleTest's main
#            [HELPERS <MACRO> <target>...]   the macro names the helper's path
#            [LABELS <labels>...] [TIMEOUT <seconds>]
#            [SERIAL]                        run alone (RUN_SERIAL)
#            [TSAN_CASES <gtest filter>])    only these cases labelled concurrency
#
# make test-tsan runs the cases labelled concurrency under ThreadSanitizer:
# cases that start threads (of the test or of the library: the retention
# thread, the monitor's thread) or run while other processes work on the same
# objects. LABELS concurrency gives the label to every case, for executables
# whose cases all are such. TSAN_CASES gives it only to the cases its filter
# matches and registers the others without it, each case once. The filter is
# positive patterns only ("Suite.Case:Other.*") or negative ones only
# ("-Suite.*"), so that the other cases are one filter too.
#
# An executable made otherwise registers its cases the same way with
#
#   kx_discover_tests(<target> [LABELS ...] [TIMEOUT ...] [SERIAL] [TSAN_CASES ...])
#
# Either way an executable with cases labelled concurrency is added to
# tsan_tests, the target make build-tsan builds; its helpers come with it as
# its dependencies. Programs a test runs that are not dependencies of its
# executable, and tests added with add_test, are added with
#
#   kx_tsan_test(<test target> [<programs it runs>...])
find_package(GTest REQUIRED)
include(GoogleTest)

function(kx_tsan_test target)
  add_dependencies(tsan_tests ${target} ${ARGN})
endfunction()

function(kx_discover_tests target)
  cmake_parse_arguments(PARSE_ARGV 1 ARG "SERIAL" "TIMEOUT;TSAN_CASES" "LABELS")
  if(ARG_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "kx_discover_tests(${target}): unknown arguments ${ARG_UNPARSED_ARGUMENTS}")
  endif()
  set(props)
  if(ARG_TIMEOUT)
    list(APPEND props TIMEOUT ${ARG_TIMEOUT})
  endif()
  if(ARG_SERIAL)
    list(APPEND props RUN_SERIAL TRUE)
  endif()
  if("concurrency" IN_LIST ARG_LABELS OR DEFINED ARG_TSAN_CASES)
    kx_tsan_test(${target})
  endif()

  if(NOT DEFINED ARG_TSAN_CASES)
    if(ARG_LABELS)
      list(APPEND props LABELS "${ARG_LABELS}")
    endif()
    gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60 PROPERTIES ${props})
    return()
  endif()

  if("concurrency" IN_LIST ARG_LABELS)
    message(FATAL_ERROR "kx_discover_tests(${target}): TSAN_CASES or LABELS concurrency, not both")
  endif()
  string(REGEX REPLACE "^-" "" patterns "${ARG_TSAN_CASES}")
  if(patterns STREQUAL "" OR patterns MATCHES "-")
    message(FATAL_ERROR "kx_discover_tests(${target}): TSAN_CASES is positive patterns or negative ones, not both")
  endif()
  if(ARG_TSAN_CASES MATCHES "^-")
    set(others "${patterns}")
  else()
    set(others "-${patterns}")
  endif()
  set(tsan_labels ${ARG_LABELS} concurrency)
  gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60 TEST_FILTER "${ARG_TSAN_CASES}"
                       TEST_LIST ${target}_TSAN_TESTS PROPERTIES ${props} LABELS "${tsan_labels}")
  if(ARG_LABELS)
    list(APPEND props LABELS "${ARG_LABELS}")
  endif()
  gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60 TEST_FILTER "${others}" PROPERTIES ${props})
endfunction()

function(kx_gtest target)
  cmake_parse_arguments(PARSE_ARGV 1 ARG "SERIAL" "TIMEOUT;TSAN_CASES" "LIBS;HELPERS;LABELS")
  add_executable(${target} ${ARG_UNPARSED_ARGUMENTS})
  target_link_libraries(${target} PRIVATE ${ARG_LIBS} kx_test_support GTest::gtest_main)
  set(helpers ${ARG_HELPERS})
  list(LENGTH helpers count)
  math(EXPR odd "${count} % 2")
  if(odd)
    message(FATAL_ERROR "kx_gtest(${target}): HELPERS takes pairs of a macro and a target")
  endif()
  while(helpers)
    list(POP_FRONT helpers macro helper)
    target_compile_definitions(${target} PRIVATE ${macro}="$<TARGET_FILE:${helper}>")
    add_dependencies(${target} ${helper})
  endwhile()
  set(discover)
  if(ARG_LABELS)
    list(APPEND discover LABELS ${ARG_LABELS})
  endif()
  if(ARG_TIMEOUT)
    list(APPEND discover TIMEOUT ${ARG_TIMEOUT})
  endif()
  if(ARG_SERIAL)
    list(APPEND discover SERIAL)
  endif()
  if(DEFINED ARG_TSAN_CASES)
    list(APPEND discover TSAN_CASES "${ARG_TSAN_CASES}")
  endif()
  kx_discover_tests(${target} ${discover})
endfunction()
