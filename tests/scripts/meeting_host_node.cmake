# Compares domain::ical's reading of meeting links with Node's URL (the browsers' URL Standard),
# in shards that run in parallel, meeting_host_node_1 .. _N; together they check every link once.
find_program(NODE_PROGRAM node)
if(NOT NODE_PROGRAM)
  message(WARNING "node not found: the meeting host comparison is not registered")
else()
  set(MEETING_HOST_SHARDS 4)
  foreach(i RANGE 1 ${MEETING_HOST_SHARDS})
    add_test(NAME meeting_host_node_${i}
             COMMAND ${NODE_PROGRAM} ${CMAKE_SOURCE_DIR}/tests/links/meeting_host.mjs $<TARGET_FILE:meeting_host_dump>
                     --shard ${i}/${MEETING_HOST_SHARDS})
    test_time_limit(120 TESTS meeting_host_node_${i})
  endforeach()
endif()
