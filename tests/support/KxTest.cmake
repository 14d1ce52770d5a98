# A GoogleTest executable of a test folder, linked with the shared test
# support, its helper binaries built before it and its cases registered:
#
#   include(${CMAKE_SOURCE_DIR}/tests/support/KxTest.cmake)
#   kx_gtest(<target> <sources>...
#            [LIBS <libraries>...]           besides the support and GoogleTest's main
#            [HELPERS <MACRO> <target>...]   the macro names the helper's path
#            [LABELS <labels>...] [TIMEOUT <seconds>]
#            [SERIAL])                        run alone (RUN_SERIAL)
find_package(GTest REQUIRED)
include(GoogleTest)

function(kx_gtest target)
  cmake_parse_arguments(PARSE_ARGV 1 ARG "SERIAL" "TIMEOUT" "LIBS;HELPERS;LABELS")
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
  set(props)
  if(ARG_LABELS)
    list(APPEND props LABELS "${ARG_LABELS}")
  endif()
  if(ARG_TIMEOUT)
    list(APPEND props TIMEOUT ${ARG_TIMEOUT})
  endif()
  if(ARG_SERIAL)
    list(APPEND props RUN_SERIAL TRUE)
  endif()
  if(props)
    gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60 PROPERTIES ${props})
  else()
    gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60)
  endif()
endfunction()
