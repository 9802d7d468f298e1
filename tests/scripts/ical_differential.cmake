# Compares domain::ical with python3-icalendar, python3-recurring-ical-events and
# python3-dateutil (Debian's packages load only in /usr/bin/python3). The cases are split into
# shards that run in parallel, ical_differential_1 .. _N; together they check every case once.
set(ICAL_DIFFERENTIAL_SHARDS 8)
foreach(i RANGE 1 ${ICAL_DIFFERENTIAL_SHARDS})
  add_test(NAME ical_differential_${i}
           COMMAND /usr/bin/python3 ${CMAKE_SOURCE_DIR}/tests/ical/differential.py $<TARGET_FILE:ical_dump>
                   --shard ${i}/${ICAL_DIFFERENTIAL_SHARDS})
  # The sanitizers slow every run of the dump program several times over.
  if(TALLYROOM_SANITIZE)
    test_time_limit(1200 TESTS ical_differential_${i})
  else()
    test_time_limit(280 TESTS ical_differential_${i})
  endif()
endforeach()
