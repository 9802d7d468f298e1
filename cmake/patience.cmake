# Read by ctest, once per run, before any test starts (through the script that
# cmake/time_limits/CMakeLists.txt writes): the suite's patience, and each test's time limit.
#
# The patience is how many times longer than on a quiet machine the tests may take. A person sets
# it with TALLYROOM_TEST_PATIENCE (a number of at least 1). Otherwise it is 1 plus the machine's
# load per processor, the higher of the last minute's and the last five minutes': other work that
# keeps every processor busy twice over makes it 3. Every test finds it in
# TALLYROOM_TEST_PATIENCE, to stretch its own waits by it (tests/support/wait.hpp,
# tests/browser/harness.mjs), and its own time limit in TALLYROOM_TEST_TIME_LIMIT, for the
# watchdog that prints what still runs shortly before that limit (tests/support/watchdog.hpp).

# "12.34" (at most two decimals counted) as a whole number of hundredths, in `out`; "" when the
# text is not such a number.
function(patience_hundredths text out)
  set(value "")
  if(text MATCHES "^([0-9]+)(\\.([0-9]*))?$")
    string(SUBSTRING "${CMAKE_MATCH_3}00" 0 2 decimals)
    math(EXPR value "${CMAKE_MATCH_1} * 100 + 1${decimals} - 100")
  endif()
  set(${out} "${value}" PARENT_SCOPE)
endfunction()

if(DEFINED ENV{TALLYROOM_TEST_PATIENCE})
  patience_hundredths("$ENV{TALLYROOM_TEST_PATIENCE}" TALLYROOM_PATIENCE)
  if(TALLYROOM_PATIENCE STREQUAL "" OR TALLYROOM_PATIENCE LESS 100)
    message(FATAL_ERROR "TALLYROOM_TEST_PATIENCE is a number of at least 1, not \"$ENV{TALLYROOM_TEST_PATIENCE}\"")
  endif()
  set(patience_reason "TALLYROOM_TEST_PATIENCE")
else()
  set(TALLYROOM_PATIENCE 100)
  set(patience_reason "no load average to read")
  # The processors this run may use (nproc honours a run confined to some of them, as with
  # taskset or a container's CPU set); the machine's, when nproc cannot say.
  execute_process(COMMAND nproc OUTPUT_VARIABLE processors OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET
                  RESULT_VARIABLE nproc_status)
  if(NOT nproc_status EQUAL 0 OR NOT processors MATCHES "^[0-9]+$")
    cmake_host_system_information(RESULT processors QUERY NUMBER_OF_LOGICAL_CORES)
  endif()
  if(EXISTS /proc/loadavg AND processors GREATER 0)
    file(READ /proc/loadavg loadavg)
    if(loadavg MATCHES "^([0-9.]+) ([0-9.]+) ")
      patience_hundredths("${CMAKE_MATCH_1}" one)
      patience_hundredths("${CMAKE_MATCH_2}" five)
      if(NOT one STREQUAL "" AND NOT five STREQUAL "")
        set(load ${one})
        if(five GREATER load)
          set(load ${five})
        endif()
        math(EXPR TALLYROOM_PATIENCE "100 + ${load} / ${processors}")
        math(EXPR whole "${load} / 100")
        math(EXPR tenths "${load} % 100 / 10")
        set(patience_reason "load ${whole}.${tenths} on ${processors} processors")
      endif()
    endif()
  endif()
endif()

math(EXPR whole "${TALLYROOM_PATIENCE} / 100")
math(EXPR hundredths "${TALLYROOM_PATIENCE} % 100")
if(hundredths LESS 10)
  set(hundredths "0${hundredths}")
endif()
set(ENV{TALLYROOM_TEST_PATIENCE} "${whole}.${hundredths}")
message(NOTICE "Patience ×${whole}.${hundredths} (${patience_reason}): every test's time limit and waits are stretched by it.")

# Gives each of the tests named after `base` (seconds) the time limit base × patience, rounded
# up, and tells it that limit.
function(scale_time_limit base)
  if(NOT ARGN)
    return()  # a list that ctest left empty (its program is not built)
  endif()
  math(EXPR limit "(${base} * ${TALLYROOM_PATIENCE} + 99) / 100")
  set_tests_properties(${ARGN} PROPERTIES TIMEOUT ${limit}
                       ENVIRONMENT_MODIFICATION "TALLYROOM_TEST_TIME_LIMIT=set:${limit}")
endfunction()
