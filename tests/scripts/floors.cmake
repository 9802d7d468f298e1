# The floors refuse a climbing include: for each floor's library (CMakeLists.txt), headers of the
# floors above it must not be found from its folder, and headers of its own floor and those
# below must be. The preprocessor runs each header alone, from the floor's folder, with the
# floor's include path as its own files are compiled (tests/floors/check.cmake).
set(FLOOR_CASES "")
# floor_case(LIBRARY folder REFUSES header... FINDS header...)
function(floor_case library folder)
  cmake_parse_arguments(ARG "" "" "REFUSES;FINDS" ${ARGN})
  string(APPEND FLOOR_CASES
         "floor([==[${library}]==] [==[${folder}]==] [==[$<TARGET_PROPERTY:${library},INCLUDE_DIRECTORIES>]==] "
         "REFUSES ${ARG_REFUSES} FINDS ${ARG_FINDS})\n")
  set(FLOOR_CASES "${FLOOR_CASES}" PARENT_SCOPE)
endfunction()

floor_case(tallyroom_base src/base
           REFUSES fiber.hpp adapters/mod.hpp db.hpp http.hpp app.hpp ui/frame.hpp
           FINDS error.hpp log.hpp crypto.hpp domain/time.hpp)
floor_case(tallyroom_runtime src/runtime
           REFUSES adapters/http.hpp db.hpp http.hpp app.hpp
           FINDS fiber.hpp lanes.hpp error.hpp domain/time.hpp)
floor_case(tallyroom_adapters src/adapters
           REFUSES db.hpp router.hpp server.hpp app.hpp calendars.hpp
           FINDS adapters/http.hpp fiber.hpp runtime.hpp crypto.hpp)
floor_case(tallyroom_store src/store
           REFUSES http.hpp router.hpp app.hpp meeting.hpp
           FINDS db.hpp migrations.hpp error.hpp)
floor_case(tallyroom_web src/web
           REFUSES app.hpp auth.hpp ui/frame.hpp routes/helpers.hpp routes.hpp
           FINDS http.hpp router.hpp server.hpp adapters/http.hpp fiber.hpp log.hpp)

file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/floors/cases.cmake CONTENT "${FLOOR_CASES}")
add_test(NAME floors_refuse_climbs
         COMMAND ${CMAKE_COMMAND} -DCXX=${CMAKE_CXX_COMPILER} -DSOURCE_DIR=${CMAKE_SOURCE_DIR}
                 -DCASES=${CMAKE_BINARY_DIR}/floors/cases.cmake -P ${CMAKE_SOURCE_DIR}/tests/floors/check.cmake)
test_time_limit(60 TESTS floors_refuse_climbs)
