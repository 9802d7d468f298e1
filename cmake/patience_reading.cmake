# The reading of the suite's patience from what the kernel tells of this run, as functions of the
# files' contents alone, so that a test can feed them made-up ones (tests/cmake/patience_test.cmake).
# cmake/patience.cmake reads the files and runs the probe (cmake/patience_probe.sh).
#
# What slows a test is other work on the processors it runs on. So a moment before any test
# starts, a busy loop spins on each processor this run may use, and the kernel tells how long each
# one waited for its processor while something else ran there (the second figure of
# /proc/<pid>/schedstat): a loop that ran 0.5 s of 1 s waited as long as it ran, and the tests
# beside that other work will take twice as long. Work on processors the run may not use (taskset,
# a container's CPU set) slows it in nothing, and stretches nothing. The control group the run is
# in may be held off its processors as a whole, by a limit on its share or by the other groups
# beside it: the kernel counts that time, while the loops spin, as the group's "full" pressure
# (cpu.pressure), and a group held off half the time stretches the tests twice as well. The
# patience is the larger of the two. Where the loops could not be read, it is 1 plus the machine's
# load per processor of the machine (the load average counts the machine's work, wherever it
# runs). It never passes a ceiling of 10; and a test's time limit, its base times the patience, is
# kept within 45 minutes (or its base, when longer): a test that hangs is then found well within
# CI's 90, however slow the machine.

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

# A number of hundredths as text: 225 is "2.25".
function(patience_text hundredths out)
  math(EXPR whole "${hundredths} / 100")
  math(EXPR rest "${hundredths} % 100")
  if(rest LESS 10)
    set(rest "0${rest}")
  endif()
  set(${out} "${whole}.${rest}" PARENT_SCOPE)
endfunction()

# The processors of a list as the kernel writes it ("0-3,8,10-11": Cpus_allowed_list of
# /proc/<pid>/status), one number each, in `out`; empty when the text is not such a list.
function(patience_processors text out)
  set(numbers "")
  string(STRIP "${text}" text)
  string(REPLACE "," ";" ranges "${text}")
  foreach(range IN LISTS ranges)
    if(range MATCHES "^([0-9]+)-([0-9]+)$" AND NOT CMAKE_MATCH_1 GREATER CMAKE_MATCH_2)
      foreach(n RANGE ${CMAKE_MATCH_1} ${CMAKE_MATCH_2})
        list(APPEND numbers ${n})
      endforeach()
    elseif(range MATCHES "^[0-9]+$")
      list(APPEND numbers ${range})
    else()
      set(numbers "")
      break()
    endif()
  endforeach()
  set(${out} "${numbers}" PARENT_SCOPE)
endfunction()

# The microseconds of a cpu.pressure file's "full" line (its total=), in `out`; "" without one.
function(patience_full_total text out)
  set(total "")
  if(text MATCHES "(^|\n)full [^\n]* total=([0-9]+)")
    set(total "${CMAKE_MATCH_2}")
  endif()
  set(${out} "${total}" PARENT_SCOPE)
endfunction()

# patience_reading(<hundredths> <reason>
#                  LOOPS <schedstat>...        each loop's /proc/<pid>/schedstat: "<ran ns> <waited ns> <turns>"
#                  PRESSURE_BEFORE <text> PRESSURE_AFTER <text>   the group's cpu.pressure around them
#                  LOADAVG <text>              /proc/loadavg
#                  PROCESSORS <n>              the machine's processors
#                  CEILING <hundredths>)
# Sets <hundredths> to the patience in hundredths (at least 100, at most the ceiling) and <reason>
# to what it was read from, for the line ctest prints. A loop that ran for less than half as long
# as the longest (one that could not start, or ended early) counts for nothing.
function(patience_reading out reason_out)
  cmake_parse_arguments(ARG "" "PRESSURE_BEFORE;PRESSURE_AFTER;LOADAVG;PROCESSORS;CEILING" "LOOPS" ${ARGN})
  set(patience 100)
  set(reason "")

  # The loops: their time on their processors, and their time waiting for them.
  set(lived 0)
  foreach(loop IN LISTS ARG_LOOPS)
    if(loop MATCHES "^([0-9]+) ([0-9]+)")
      math(EXPR life "${CMAKE_MATCH_1} + ${CMAKE_MATCH_2}")
      if(life GREATER lived)
        set(lived ${life})
      endif()
    endif()
  endforeach()
  set(ran 0)
  set(waited 0)
  set(loops 0)
  foreach(loop IN LISTS ARG_LOOPS)
    if(loop MATCHES "^([0-9]+) ([0-9]+)")
      math(EXPR life "${CMAKE_MATCH_1} + ${CMAKE_MATCH_2}")
      math(EXPR half "${lived} / 2")
      if(life GREATER half)
        math(EXPR ran "${ran} + ${CMAKE_MATCH_1}")
        math(EXPR waited "${waited} + ${CMAKE_MATCH_2}")
        math(EXPR loops "${loops} + 1")
      endif()
    endif()
  endforeach()

  # In microseconds, so that a hundred times their sum stays well within 64 bits.
  math(EXPR ran_us "${ran} / 1000")
  math(EXPR waited_us "${waited} / 1000")
  if(loops GREATER 0 AND ran_us GREATER 0)
    # Rounded to the nearest hundredth.
    math(EXPR patience "(100 * (${ran_us} + ${waited_us}) + ${ran_us} / 2) / ${ran_us}")
    math(EXPR share "(100 * ${waited_us} + (${ran_us} + ${waited_us}) / 2) / (${ran_us} + ${waited_us})")
    if(loops EQUAL 1)
      set(reason "a busy loop on this run's processor waited for it ${share}% of the time")
    else()
      set(reason "busy loops on this run's ${loops} processors waited for them ${share}% of the time")
    endif()

    # The group, held off its processors while the loops spun.
    patience_full_total("${ARG_PRESSURE_BEFORE}" before)
    patience_full_total("${ARG_PRESSURE_AFTER}" after)
    math(EXPR window "${lived} / 1000")
    if(NOT before STREQUAL "" AND NOT after STREQUAL "" AND NOT after LESS before AND window GREATER 0)
      math(EXPR held "${after} - ${before}")
      if(held GREATER_EQUAL window)
        # No time at all on them: as long as the ceiling lets it wait.
        set(patience ${ARG_CEILING})
        set(reason "this run's control group was held off its processors all the time: held to the ceiling")
      else()
        math(EXPR group "(100 * ${window} + (${window} - ${held}) / 2) / (${window} - ${held})")
        if(group GREATER patience)
          set(patience ${group})
          math(EXPR share "(100 * ${held} + ${window} / 2) / ${window}")
          set(reason "this run's control group was held off its processors ${share}% of the time")
        endif()
      endif()
    endif()
  elseif(ARG_LOADAVG MATCHES "^([0-9.]+) ([0-9.]+) " AND ARG_PROCESSORS GREATER 0)
    # The higher of the last minute's and the last five minutes' load.
    patience_hundredths("${CMAKE_MATCH_1}" one)
    patience_hundredths("${CMAKE_MATCH_2}" five)
    if(NOT one STREQUAL "" AND NOT five STREQUAL "")
      set(load ${one})
      if(five GREATER load)
        set(load ${five})
      endif()
      math(EXPR patience "100 + ${load} / ${ARG_PROCESSORS}")
      math(EXPR whole "${load} / 100")
      math(EXPR tenths "${load} % 100 / 10")
      set(reason "load ${whole}.${tenths} on the machine's ${ARG_PROCESSORS} processors")
    endif()
  endif()
  if(reason STREQUAL "")
    set(reason "nothing to read of the processors' work")
  endif()

  if(patience LESS 100)
    set(patience 100)
  endif()
  if(ARG_CEILING AND patience GREATER ARG_CEILING)
    patience_text(${patience} found)
    set(reason "${reason}: ×${found}, held to the ceiling")
    set(patience ${ARG_CEILING})
  endif()
  set(${out} ${patience} PARENT_SCOPE)
  set(${reason_out} "${reason}" PARENT_SCOPE)
endfunction()

# The time limit, in seconds, of a test whose base is `base` seconds, with the patience in
# hundredths: the base times the patience, rounded up, but no more than `most` seconds, or the base
# when that is longer ("" for no such bound).
function(patience_time_limit base patience most out)
  math(EXPR limit "(${base} * ${patience} + 99) / 100")
  if(NOT most STREQUAL "" AND limit GREATER most)
    set(limit ${most})
    if(base GREATER limit)
      set(limit ${base})
    endif()
  endif()
  set(${out} ${limit} PARENT_SCOPE)
endfunction()
