# The suite's patience read from made-up files of the kernel (cmake/patience_reading.cmake), and
# the probe that gives the loops' lines (cmake/patience_probe.sh). Run as
#   cmake -DSOURCE_DIR=<the sources> -P tests/cmake/patience_test.cmake
# Each failure names its case and what was read instead; any failure fails the run.

cmake_policy(VERSION 3.25)
include(${SOURCE_DIR}/cmake/patience_reading.cmake)

function(expect name got want)
  if(NOT "${got}" STREQUAL "${want}")
    message(SEND_ERROR "${name}: got \"${got}\", want \"${want}\"")
  endif()
endfunction()

# Made-up files. Loops of half a second: idle ones ran all of it; beside one other busy task each
# ran half; beside two, a third.
set(idle_loop "500000000 0 5")
set(shared_loop "250000000 250000000 60")
set(third_loop "166666666 333333334 90")
set(quiet_pressure "some avg10=0.00 avg60=0.00 avg300=0.00 total=1000\nfull avg10=0.00 avg60=0.00 avg300=0.00 total=400\n")
set(root_pressure "some avg10=0.00 avg60=0.00 avg300=0.00 total=1000\nfull avg10=0.00 avg60=0.00 avg300=0.00 total=0\n")
# 375,000 µs of the half second's 500,000 held off: three quarters.
set(held_pressure "some avg10=0.00 avg60=0.00 avg300=0.00 total=900000\nfull avg10=0.00 avg60=0.00 avg300=0.00 total=375400\n")

# A case: its name, the patience it reads (hundredths), words of the reason it gives, and the
# files given to patience_reading.
function(reading name want_patience want_reason)
  patience_reading(patience reason ${ARGN})
  expect("${name}: the patience" "${patience}" "${want_patience}")
  string(FIND "${reason}" "${want_reason}" at)
  if(at EQUAL -1)
    message(SEND_ERROR "${name}: the reason \"${reason}\" does not say \"${want_reason}\"")
  endif()
endfunction()

reading("idle processors, whatever the machine's load: no stretch" 100
        "busy loops on this run's 2 processors waited for them 0% of the time"
        LOOPS "${idle_loop}" "${idle_loop}" LOADAVG "41.80 30.00 10.00 9/500 1234\n" PROCESSORS 8 CEILING 1000)
reading("one other busy task on each of its processors: twice as long" 200
        "busy loops on this run's 2 processors waited for them 50% of the time"
        LOOPS "${shared_loop}" "${shared_loop}" LOADAVG "2.00 2.00 2.00 3/200 99\n" PROCESSORS 8 CEILING 1000)
reading("two on each: three times" 300 "waited for them 67% of the time"
        LOOPS "${third_loop}" "${third_loop}" PROCESSORS 8 CEILING 1000)
reading("one processor busy, one idle: the mean of the two" 133
        "busy loops on this run's 2 processors waited for them 25% of the time"
        LOOPS "${shared_loop}" "${idle_loop}" PROCESSORS 8 CEILING 1000)
reading("a single processor" 200 "a busy loop on this run's processor waited for it 50% of the time"
        LOOPS "${shared_loop}" PROCESSORS 1 CEILING 1000)
reading("a loop that could not start counts for nothing" 100 "busy loops on this run's 2 processors waited for them 0%"
        LOOPS "${idle_loop}" "${idle_loop}" "1000 0 1" PROCESSORS 8 CEILING 1000)
reading("a group held off its processors three quarters of the time: four times" 400
        "this run's control group was held off its processors 75% of the time"
        LOOPS "${idle_loop}" PRESSURE_BEFORE "${quiet_pressure}" PRESSURE_AFTER "${held_pressure}" PROCESSORS 8
        CEILING 1000)
reading("the group's pressure below the loops' wait: the wait" 200 "waited for it 50% of the time"
        LOOPS "${shared_loop}" PRESSURE_BEFORE "${root_pressure}" PRESSURE_AFTER "${root_pressure}" PROCESSORS 8
        CEILING 1000)
reading("a group held off all the time: the ceiling" 1000
        "control group was held off its processors all the time: held to the ceiling"
        LOOPS "${idle_loop}" PRESSURE_BEFORE "${quiet_pressure}"
        PRESSURE_AFTER "full avg10=0.00 avg60=0.00 avg300=0.00 total=900000\n" PROCESSORS 8 CEILING 1000)
reading("a pressure file without a full line: the loops alone" 200 "waited for it 50% of the time"
        LOOPS "${shared_loop}" PRESSURE_BEFORE "some avg10=1.00 avg60=0.00 avg300=0.00 total=5\n"
        PRESSURE_AFTER "some avg10=1.00 avg60=0.00 avg300=0.00 total=500000\n" PROCESSORS 8 CEILING 1000)
reading("a loaded run held to the ceiling, saying what it read" 1000
        "waited for them 99% of the time: ×100.00, held to the ceiling"
        LOOPS "5000000 495000000 1" "5000000 495000000 1" PROCESSORS 8 CEILING 1000)
reading("no loops: the load per processor of the machine" 622 "load 41.8 on the machine's 8 processors"
        LOADAVG "41.80 30.00 10.00 9/500 1234\n" PROCESSORS 8 CEILING 1000)
reading("no loops: the higher of the last minute's and five minutes' load" 300 "load 16.0 on the machine's 8 processors"
        LOADAVG "3.00 16.00 10.00 9/500 1234\n" PROCESSORS 8 CEILING 1000)
reading("no loops, a machine quieter than its processors: a little" 112 "load 1.0 on the machine's 8 processors"
        LOADAVG "1.00 0.50 0.10 1/90 7\n" PROCESSORS 8 CEILING 1000)
reading("loops that ran for nothing: the load" 125 "load 2.0 on the machine's 8 processors"
        LOOPS "0 0 0" LOADAVG "2.00 1.00 1.00 3/200 99\n" PROCESSORS 8 CEILING 1000)
reading("nothing to read" 100 "nothing to read of the processors' work"
        LOADAVG "not a load average\n" PROCESSORS 8 CEILING 1000)

# A test's limit: its base times the patience, rounded up, within 45 minutes (or its base, when
# longer) when it is bounded at all.
function(limit base patience most want)
  patience_time_limit(${base} ${patience} "${most}" got)
  expect("the limit of a base of ${base} s at ${patience} hundredths within ${most}" "${got}" "${want}")
endfunction()
limit(120 400 2700 480)
limit(7 150 2700 11)
limit(280 1000 2700 2700)
limit(1200 1000 2700 2700)
limit(3000 150 2700 3000)
limit(280 1000 "" 2800)

# The processors a run may use, as /proc/<pid>/status lists them; nothing of a list that does not
# read so.
function(processors text)
  patience_processors("${text}" got)
  expect("the processors of \"${text}\"" "${got}" "${ARGN}")
endfunction()
processors("0-3" 0 1 2 3)
processors("0,1" 0 1)
processors("0-1,6-7\n" 0 1 6 7)
processors("5" 5)
processors("")
processors("3-1")
processors("a-b")
processors("0-1,x")

# The probe: one line per loop it could start, which patience_reading reads, and the pressure
# file's lines before and after them. Two loops on the first processor this run may use, for a
# tenth of a second; a processor that does not exist starts no loop.
file(STRINGS /proc/self/status allowed REGEX "^Cpus_allowed_list:")
string(REGEX REPLACE "^Cpus_allowed_list:[ \t]*" "" allowed "${allowed}")
patience_processors("${allowed}" mine)
list(GET mine 0 first)
set(pressure ${CMAKE_CURRENT_BINARY_DIR}/patience_test_pressure)
file(WRITE ${pressure} "some avg10=0.00 avg60=0.00 avg300=0.00 total=1\nfull avg10=0.00 avg60=0.00 avg300=0.00 total=2\n")
execute_process(COMMAND sh ${SOURCE_DIR}/cmake/patience_probe.sh 0.1 ${pressure} ${first} ${first} 99999
                OUTPUT_VARIABLE probe RESULT_VARIABLE status TIMEOUT 30)
file(REMOVE ${pressure})
expect("the probe's status" "${status}" "0")
string(REGEX MATCHALL "loop [0-9]+ [0-9]+ [0-9]+\n" loops "${probe}")
list(LENGTH loops count)
expect("the probe's loops (it printed: ${probe})" "${count}" "2")
string(REGEX MATCHALL "(before|after) [^\n]*\n" pressures "${probe}")
expect("the pressure around the loops (it printed: ${probe})" "${pressures}"
       "before some avg10=0.00 avg60=0.00 avg300=0.00 total=1\n;before full avg10=0.00 avg60=0.00 avg300=0.00 total=2\n;after some avg10=0.00 avg60=0.00 avg300=0.00 total=1\n;after full avg10=0.00 avg60=0.00 avg300=0.00 total=2\n")
string(REGEX REPLACE "loop ([^\n]*)\n" "\\1;" lines "${loops}")
patience_reading(patience reason LOOPS ${lines} PROCESSORS 1 CEILING 10000)
if(NOT reason MATCHES "^a busy loop|^busy loops on this run's 2 processors")
  message(SEND_ERROR "the probe's loops were not read as loops: ${reason} (it printed: ${probe})")
endif()
