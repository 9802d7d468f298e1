# Read by ctest, once per run, before any test starts (through the script that
# cmake/time_limits/CMakeLists.txt writes): the suite's patience, and each test's time limit.
#
# The patience is how many times longer than on a quiet machine the tests may take. A person sets
# it with TALLYROOM_TEST_PATIENCE (a number of at least 1). Otherwise it is read from what slows
# this run: the wait of busy loops on the processors it may use, or its control group's time held
# off them, else the machine's load (cmake/patience_reading.cmake says how). Every test finds it
# in TALLYROOM_TEST_PATIENCE, to stretch its own waits by it (tests/support/wait.hpp,
# tests/browser/harness.mjs), and its own time limit in TALLYROOM_TEST_TIME_LIMIT, for the
# watchdog that prints what still runs shortly before that limit (tests/support/watchdog.hpp).

include(${CMAKE_CURRENT_LIST_DIR}/patience_reading.cmake)

# The most seconds a test's time limit may be (patience_time_limit): none for a patience a person
# sets.
set(TALLYROOM_LIMIT_MOST "")
if(DEFINED ENV{TALLYROOM_TEST_PATIENCE})
  patience_hundredths("$ENV{TALLYROOM_TEST_PATIENCE}" TALLYROOM_PATIENCE)
  if(TALLYROOM_PATIENCE STREQUAL "" OR TALLYROOM_PATIENCE LESS 100)
    message(FATAL_ERROR "TALLYROOM_TEST_PATIENCE is a number of at least 1, not \"$ENV{TALLYROOM_TEST_PATIENCE}\"")
  endif()
  set(patience_reason "TALLYROOM_TEST_PATIENCE")
else()
  # The processors this run may use (ctest's own, which every test inherits).
  set(run_processors "")
  if(EXISTS /proc/self/status)
    file(STRINGS /proc/self/status allowed REGEX "^Cpus_allowed_list:")
    if(allowed MATCHES "^Cpus_allowed_list:[ \t]*(.+)$")
      patience_processors("${CMAKE_MATCH_1}" run_processors)
    endif()
  endif()
  # The cpu.pressure of this run's control group: its path in the group hierarchy (version 2, the
  # "0::" line of /proc/self/cgroup) under where that hierarchy is mounted, as this run sees it.
  set(pressure_file "")
  if(EXISTS /proc/self/cgroup AND EXISTS /proc/self/mountinfo)
    file(STRINGS /proc/self/cgroup group REGEX "^0::")
    file(STRINGS /proc/self/mountinfo mounts REGEX " - cgroup2 ")
    if(group MATCHES "^0::(/.*)$")
      set(group_path "${CMAKE_MATCH_1}")
      foreach(mount IN LISTS mounts)
        # "<id> <parent> <device> <root> <mount point> ...": the root is the group the mount shows.
        if(mount MATCHES "^[^ ]+ [^ ]+ [^ ]+ ([^ ]+) ([^ ]+) ")
          set(mount_root "${CMAKE_MATCH_1}")
          set(mount_point "${CMAKE_MATCH_2}")
          if(mount_root STREQUAL "/")
            set(pressure_file "${mount_point}${group_path}/cpu.pressure")
          elseif(group_path STREQUAL mount_root OR group_path MATCHES "^${mount_root}/")
            string(LENGTH "${mount_root}" skip)
            string(SUBSTRING "${group_path}" ${skip} -1 below)
            set(pressure_file "${mount_point}${below}/cpu.pressure")
          endif()
          string(REPLACE "//" "/" pressure_file "${pressure_file}")
          break()
        endif()
      endforeach()
    endif()
  endif()
  set(loops "")
  set(before "")
  set(after "")
  if(run_processors)
    execute_process(COMMAND sh ${CMAKE_CURRENT_LIST_DIR}/patience_probe.sh 0.5 "${pressure_file}" ${run_processors}
                    OUTPUT_VARIABLE probe ERROR_QUIET TIMEOUT 20)
    string(REPLACE "\n" ";" probe_lines "${probe}")
    foreach(line IN LISTS probe_lines)
      if(line MATCHES "^loop (.*)$")
        list(APPEND loops "${CMAKE_MATCH_1}")
      elseif(line MATCHES "^before (.*)$")
        string(APPEND before "${CMAKE_MATCH_1}\n")
      elseif(line MATCHES "^after (.*)$")
        string(APPEND after "${CMAKE_MATCH_1}\n")
      endif()
    endforeach()
  endif()
  set(loadavg "")
  if(EXISTS /proc/loadavg)
    file(READ /proc/loadavg loadavg)
  endif()
  # The machine's processors (those online), whatever this run may use.
  set(processors 0)
  if(EXISTS /proc/stat)
    file(STRINGS /proc/stat each REGEX "^cpu[0-9]+ ")
    list(LENGTH each processors)
  endif()
  if(processors EQUAL 0)
    cmake_host_system_information(RESULT processors QUERY NUMBER_OF_LOGICAL_CORES)
  endif()
  patience_reading(TALLYROOM_PATIENCE patience_reason LOOPS ${loops} PRESSURE_BEFORE "${before}"
                   PRESSURE_AFTER "${after}" LOADAVG "${loadavg}" PROCESSORS ${processors} CEILING 1000)
  # However slow the run, a test that hangs is found well within CI's 90 minutes.
  set(TALLYROOM_LIMIT_MOST 2700)
endif()

patience_text(${TALLYROOM_PATIENCE} patience)
set(ENV{TALLYROOM_TEST_PATIENCE} "${patience}")
message(NOTICE "Patience ×${patience} (${patience_reason}): every test's time limit and waits are stretched by it.")

# Gives each of the tests named after `base` (seconds) the time limit base × patience, rounded
# up and within the most a read patience allows (patience_time_limit), and tells it that limit.
function(scale_time_limit base)
  if(NOT ARGN)
    return()  # a list that ctest left empty (its program is not built)
  endif()
  patience_time_limit(${base} ${TALLYROOM_PATIENCE} "${TALLYROOM_LIMIT_MOST}" limit)
  set_tests_properties(${ARGN} PROPERTIES TIMEOUT ${limit}
                       ENVIRONMENT_MODIFICATION "TALLYROOM_TEST_TIME_LIMIT=set:${limit}")
endfunction()
