# The tests' time limits. Each test is registered with a base limit: what it needs on a quiet
# machine, with room to spare. When ctest starts it reads the suite's patience once (from what
# slows the run, or TALLYROOM_TEST_PATIENCE: cmake/patience.cmake) and gives every test its base
# times that patience, so that a busy machine stretches the limits instead of ending tests that
# are still making progress.
#
#   test_time_limit(280 TESTS browser_walk_desktop browser_walk_phone)
#   test_time_limit(120 TEST_LIST tallyroom_tests_TESTS)   # the list gtest_discover_tests reads
#
# Every test added with add_test needs one; the configuration stops on a test without
# (cmake/time_limits/CMakeLists.txt, which writes the script ctest reads).
function(test_time_limit seconds)
  cmake_parse_arguments(ARG "" "TEST_LIST" "TESTS" ${ARGN})
  if(NOT seconds MATCHES "^[1-9][0-9]*$" OR ARG_UNPARSED_ARGUMENTS OR (NOT ARG_TESTS AND NOT ARG_TEST_LIST))
    message(FATAL_ERROR "test_time_limit(SECONDS TESTS name... | TEST_LIST variable): ${seconds} ${ARGN}")
  endif()
  if(ARG_TEST_LIST)
    # The list variable is set when ctest reads the tests, by gtest_discover_tests' own script.
    set(names "\${${ARG_TEST_LIST}}")
  else()
    set(names "")
    foreach(name IN LISTS ARG_TESTS)
      string(APPEND names "[==[${name}]==] ")
    endforeach()
    set_property(GLOBAL APPEND PROPERTY TALLYROOM_LIMITED_TESTS ${ARG_TESTS})
  endif()
  set_property(GLOBAL APPEND_STRING PROPERTY TALLYROOM_TIME_LIMITS "scale_time_limit(${seconds} ${names})\n")
endfunction()
