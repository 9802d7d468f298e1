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
           REFUSES runtime/fiber.hpp adapters/mod.hpp store/db.hpp web/http.hpp core/app.hpp ui/frame.hpp
           FINDS base/error.hpp base/log.hpp base/crypto.hpp domain/time.hpp)
floor_case(tallyroom_runtime src/runtime
           REFUSES adapters/http.hpp store/db.hpp web/http.hpp core/app.hpp error.hpp
           FINDS runtime/fiber.hpp runtime/lanes.hpp runtime/lookups.hpp runtime/context.hpp base/error.hpp
                 domain/time.hpp)
floor_case(tallyroom_adapters src/adapters
           REFUSES store/db.hpp web/router.hpp web/server.hpp core/app.hpp calendars/calendars.hpp fiber.hpp
           FINDS adapters/http.hpp runtime/fiber.hpp runtime/runtime.hpp base/crypto.hpp)
floor_case(tallyroom_store src/store
           REFUSES web/http.hpp runtime/fiber.hpp web/router.hpp core/app.hpp core/meeting.hpp
           FINDS store/db.hpp store/migrations.hpp base/error.hpp)
floor_case(tallyroom_web src/web
           REFUSES store/db.hpp core/app.hpp core/auth.hpp ui/frame.hpp routes/helpers.hpp routes/areas.hpp
                   top/route_table.hpp
           FINDS web/http.hpp web/router.hpp web/server.hpp adapters/http.hpp runtime/fiber.hpp
                 runtime/context.hpp base/log.hpp)
# Above the floors every include names its folder too: a bare name is found nowhere.
floor_case(tallyroom_core src/core
           REFUSES error.hpp fiber.hpp db.hpp http.hpp
           FINDS core/app.hpp top/boot.hpp base/error.hpp web/http.hpp store/db.hpp)

file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/floors/cases.cmake CONTENT "${FLOOR_CASES}")
add_test(NAME floors_refuse_climbs
         COMMAND ${CMAKE_COMMAND} -DCXX=${CMAKE_CXX_COMPILER} -DSOURCE_DIR=${CMAKE_SOURCE_DIR}
                 -DCASES=${CMAKE_BINARY_DIR}/floors/cases.cmake -P ${CMAKE_SOURCE_DIR}/tests/floors/check.cmake)
test_time_limit(60 TESTS floors_refuse_climbs)
