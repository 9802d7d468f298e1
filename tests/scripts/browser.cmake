# Browser tests: Node scripts (node:test) that start `tallyroom serve` and drive Debian's Chromium
# with playwright-core. One CTest test per tests/browser/*.test.mjs; they take turns with the
# browser, and report 77 (skipped) outside CI when Chromium or playwright-core is not installed.
find_program(NODE_PROGRAM node)
file(GLOB BROWSER_TEST_SCRIPTS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/browser/*.test.mjs)
if(NOT NODE_PROGRAM)
  message(WARNING "node not found: the browser tests are not registered")
else()
  foreach(script ${BROWSER_TEST_SCRIPTS})
    get_filename_component(name ${script} NAME_WE)
    # The walk of every page runs once per size (browser_walk_desktop, browser_walk_phone).
    if(name STREQUAL "walk")
      set(runs walk_desktop walk_phone)
    else()
      set(runs ${name})
    endif()
    foreach(run ${runs})
      add_test(NAME browser_${run} COMMAND ${NODE_PROGRAM} ${script} $<TARGET_FILE:tallyroom>)
      set_tests_properties(browser_${run} PROPERTIES
        TIMEOUT 280 SKIP_RETURN_CODE 77 RESOURCE_LOCK browser)
    endforeach()
  endforeach()
  set_tests_properties(browser_walk_desktop PROPERTIES ENVIRONMENT WALK_SIZE=desktop)
  set_tests_properties(browser_walk_phone PROPERTIES ENVIRONMENT WALK_SIZE=phone)
endif()
