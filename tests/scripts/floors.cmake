# The floors refuse a climbing include: for each floor's library (CMakeLists.txt), headers of the
# floors above it must not be found from its folder, and headers of its own floor and those
# below must be. The preprocessor runs each header alone, from the floor's folder, with the
# floor's include path as its own files are compiled (tests/floors/check.cmake). The same holds
# for each feature folder and the folders after it. What a folder keeps to itself, in its detail/,
# is found from that folder alone: every folder's case refuses the detail/ headers of every other.
set(FLOOR_CASES "")
file(GLOB DETAIL_HEADERS RELATIVE ${CMAKE_SOURCE_DIR}/src CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/*/detail/*.hpp)
# floor_case(LIBRARY folder REFUSES header... FINDS header...)
function(floor_case library folder)
  cmake_parse_arguments(ARG "" "" "REFUSES;FINDS" ${ARGN})
  string(REGEX REPLACE "^src/" "" own ${folder})
  foreach(header IN LISTS DETAIL_HEADERS)
    if(NOT header MATCHES "^${own}/detail/")
      list(APPEND ARG_REFUSES ${header})
    endif()
  endforeach()
  list(REMOVE_DUPLICATES ARG_REFUSES)
  string(APPEND FLOOR_CASES
         "floor([==[${library}]==] [==[${folder}]==] [==[$<TARGET_PROPERTY:${library},INCLUDE_DIRECTORIES>]==] "
         "REFUSES ${ARG_REFUSES} FINDS ${ARG_FINDS})\n")
  set(FLOOR_CASES "${FLOOR_CASES}" PARENT_SCOPE)
endfunction()

floor_case(tallyroom_base src/base
           REFUSES runtime/fiber.hpp outbound/provider_error.hpp providers/speech.hpp store/db.hpp web/http.hpp app/app.hpp ui/frame.hpp
           FINDS base/error.hpp base/log.hpp base/crypto.hpp domain/time.hpp)
floor_case(tallyroom_runtime src/runtime
           REFUSES outbound/http.hpp providers/llm.hpp store/db.hpp web/http.hpp app/app.hpp error.hpp
           FINDS runtime/fiber.hpp runtime/lanes.hpp runtime/lookups.hpp runtime/context.hpp base/error.hpp
                 domain/time.hpp)
floor_case(tallyroom_outbound src/outbound
           REFUSES providers/speech.hpp providers/calendar/caldav.hpp store/db.hpp web/router.hpp web/server.hpp
                   app/app.hpp calendars/calendars.hpp fiber.hpp
           FINDS outbound/http.hpp outbound/guarded_fetch.hpp outbound/detail/transfer_group.hpp
                 outbound/detail/ledger.hpp runtime/fiber.hpp runtime/runtime.hpp base/crypto.hpp)
# The outbound floor's insides are its own, from the floor right above it too.
floor_case(tallyroom_providers src/providers
           REFUSES store/db.hpp web/router.hpp web/server.hpp app/app.hpp calendars/calendars.hpp http.hpp
                   outbound/detail/transfer_group.hpp outbound/detail/transfer_handle.hpp
           FINDS providers/speech.hpp providers/calendar/caldav.hpp outbound/http.hpp runtime/fiber.hpp
                 base/crypto.hpp)
floor_case(tallyroom_store src/store
           REFUSES web/http.hpp runtime/fiber.hpp web/router.hpp app/app.hpp core/meeting.hpp
           FINDS store/db.hpp store/migrations.hpp base/error.hpp)
floor_case(tallyroom_web src/web
           REFUSES store/db.hpp outbound/http.hpp outbound/outbound.hpp providers/speech.hpp app/app.hpp core/auth.hpp ui/frame.hpp routes/helpers.hpp routes/areas.hpp
                   top/route_table.hpp
           FINDS web/http.hpp web/router.hpp web/server.hpp runtime/fiber.hpp
                 runtime/context.hpp base/log.hpp)
# Above the floors the feature folders are a line (FEATURE_FOLDERS, CMakeLists.txt): each finds
# the headers of its own folder and of the folder before it (the first, of the floors), and none of
# any folder after it; every include names its folder, so a bare name is found nowhere. One header
# stands for each folder, in the line's order.
set(FEATURE_HEADERS core/kept.hpp search/search.hpp jobs/kinds.hpp recording/audio_links.hpp upkeep/deletion.hpp
    notes/transcription.hpp meetings/meetings.hpp calendars/add.hpp workspace/settings.hpp app/app.hpp ui/assets.hpp
    routes/helpers.hpp top/route_table.hpp)
list(LENGTH FEATURE_FOLDERS feature_count)
math(EXPR last_feature "${feature_count} - 1")
foreach(i RANGE ${last_feature})
  list(GET FEATURE_FOLDERS ${i} folder)
  list(GET FEATURE_HEADERS ${i} own)
  if(NOT own MATCHES "^${folder}/")
    message(FATAL_ERROR "floors.cmake: FEATURE_HEADERS needs a header of src/${folder}/ in its place")
  endif()
  # The floors are found through the first folder, the folders before through the one before.
  if(i EQUAL 0)
    set(finds ${own} base/error.hpp runtime/fiber.hpp web/http.hpp store/db.hpp outbound/provider_error.hpp
        providers/speech.hpp)
  else()
    math(EXPR before "${i} - 1")
    list(GET FEATURE_HEADERS ${before} previous)
    set(finds ${own} ${previous})
  endif()
  set(refuses error.hpp fiber.hpp db.hpp http.hpp)
  if(i LESS last_feature)
    math(EXPR next "${i} + 1")
    foreach(j RANGE ${next} ${last_feature})
      list(GET FEATURE_HEADERS ${j} later)
      list(APPEND refuses ${later})
    endforeach()
  endif()
  floor_case(tallyroom_${folder} src/${folder} REFUSES ${refuses} FINDS ${finds})
endforeach()

# No header names a type of a folder its own does not build on (cmake/namespaces.cmake): each
# folder's headers against the folders on its library's include path.
foreach(pair base:tallyroom_base domain:tallyroom_base runtime:tallyroom_runtime outbound:tallyroom_outbound
        providers:tallyroom_providers store:tallyroom_store web:tallyroom_web)
  string(REPLACE ":" ";" pair ${pair})
  list(GET pair 0 folder)
  list(GET pair 1 library)
  string(APPEND FLOOR_CASES "names([==[${folder}]==] [==[$<TARGET_PROPERTY:${library},INCLUDE_DIRECTORIES>]==])\n")
endforeach()
foreach(folder ${FEATURE_FOLDERS})
  string(APPEND FLOOR_CASES
         "names([==[${folder}]==] [==[$<TARGET_PROPERTY:tallyroom_${folder},INCLUDE_DIRECTORIES>]==])\n")
endforeach()

file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/floors/cases.cmake CONTENT "${FLOOR_CASES}")
add_test(NAME floors_refuse_climbs
         COMMAND ${CMAKE_COMMAND} -DCXX=${CMAKE_CXX_COMPILER} -DSOURCE_DIR=${CMAKE_SOURCE_DIR}
                 -DCASES=${CMAKE_BINARY_DIR}/floors/cases.cmake -DNAMESPACES=${CMAKE_SOURCE_DIR}/cmake/namespaces.cmake
                 -P ${CMAKE_SOURCE_DIR}/tests/floors/check.cmake)
test_time_limit(60 TESTS floors_refuse_climbs)
# The check itself, on a small tree of its own (tests/floors/names/): a core header that declares
# and names types of higher folders is refused for each, one that names only its own and lower
# ones, or higher ones in comments, texts and an alias, is not (tests/floors/refusal.cmake).
add_test(NAME floors_refuse_higher_names
         COMMAND ${CMAKE_COMMAND} -DCMAKE_COMMAND=${CMAKE_COMMAND} -DCXX=${CMAKE_CXX_COMPILER}
                 -DFIXTURE=${CMAKE_SOURCE_DIR}/tests/floors/names -DNAMESPACES=${CMAKE_SOURCE_DIR}/cmake/namespaces.cmake
                 -DCHECK=${CMAKE_SOURCE_DIR}/tests/floors/check.cmake -P ${CMAKE_SOURCE_DIR}/tests/floors/refusal.cmake)
test_time_limit(60 TESTS floors_refuse_higher_names)
