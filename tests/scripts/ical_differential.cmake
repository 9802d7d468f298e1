# Compares domain::ical with python3-icalendar, python3-recurring-ical-events and
# python3-dateutil (Debian's packages load only in /usr/bin/python3).
add_test(NAME ical_differential
         COMMAND /usr/bin/python3 ${CMAKE_SOURCE_DIR}/tests/ical/differential.py $<TARGET_FILE:ical_dump>)
# The sanitizers slow every run of the dump program several times over.
if(TALLYROOM_SANITIZE)
  set_tests_properties(ical_differential PROPERTIES TIMEOUT 1200)
else()
  set_tests_properties(ical_differential PROPERTIES TIMEOUT 280)
endif()
