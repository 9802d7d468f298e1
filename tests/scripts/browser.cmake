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
    add_test(NAME browser_${name} COMMAND ${NODE_PROGRAM} ${script} $<TARGET_FILE:tallyroom>)
    set_tests_properties(browser_${name} PROPERTIES
      TIMEOUT 280 SKIP_RETURN_CODE 77 RESOURCE_LOCK browser)
  endforeach()
endif()
