# Compares domain::ical's reading of meeting links with Node's URL (the browsers' URL Standard).
find_program(NODE_PROGRAM node)
if(NOT NODE_PROGRAM)
  message(WARNING "node not found: the meeting host comparison is not registered")
else()
  add_test(NAME meeting_host_node
           COMMAND ${NODE_PROGRAM} ${CMAKE_SOURCE_DIR}/tests/links/meeting_host.mjs $<TARGET_FILE:meeting_host_dump>)
  set_tests_properties(meeting_host_node PROPERTIES TIMEOUT 120)
endif()
