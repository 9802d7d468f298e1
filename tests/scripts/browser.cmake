# Browser tests: Node scripts (node:test) that start `tallyroom serve` and drive Debian's Chromium
# (its headless shell) with playwright-core. One CTest test per tests/browser/*.test.mjs; they
# report 77 (skipped) outside CI when Chromium or playwright-core is not installed. They run side
# by side, with each other and with the rest: each starts its own servers on ports of their own,
# each on a data directory of its own, and its own Chromium, whose profile and home are temporary
# directories of their own (tests/browser/harness.mjs), so no two share anything to take turns for.
#
# Each keeps more than one processor busy while it runs (Chromium's renderers, its audio service
# and its compositing, far more than the server, for cases that run side by side): ctest counts two
# processors for each, and three for the files whose cases record in many tabs at once
# (PROCESSORS), so that a run of -j N does not start more of them than the machine has room for
# (counted as one each, they took a loaded machine's load past 100 on 8 processors, and waits
# that a person's page never sees ran out). The browser tests are the longest of the suite: ctest starts
# the tests of the highest COST first (until a run has measured them, in
# Testing/Temporary/CTestCostData.txt), so on a fresh tree they start before the short ones, those
# that record in many tabs first of all, and none of them is left to start last.
set(BROWSER_MANY_RECORDERS busy kept signout spells tabs uplink words)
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
    if(name IN_LIST BROWSER_MANY_RECORDERS)
      set(weight PROCESSORS 3 COST 200)
    else()
      set(weight PROCESSORS 2 COST 100)
    endif()
    foreach(run ${runs})
      add_test(NAME browser_${run} COMMAND ${NODE_PROGRAM} ${script} $<TARGET_FILE:tallyroom>)
      set_tests_properties(browser_${run} PROPERTIES SKIP_RETURN_CODE 77 ${weight})
      test_time_limit(280 TESTS browser_${run})
    endforeach()
  endforeach()
  set_tests_properties(browser_walk_desktop PROPERTIES ENVIRONMENT WALK_SIZE=desktop)
  set_tests_properties(browser_walk_phone PROPERTIES ENVIRONMENT WALK_SIZE=phone)
endif()
