# The floors' check of names, on its fixture (tests/floors/names/): cmake -DCHECK=... -DFIXTURE=...
# -DNAMESPACES=... -DCXX=... -P. The check must fail, naming each type its core header takes from a
# higher folder (the longest entry of the map deciding: jobs::Deletion is upkeep's), and nothing
# of the header that names only its own and lower folders' types.
execute_process(COMMAND ${CMAKE_COMMAND} -DCXX=${CXX} -DSOURCE_DIR=${FIXTURE} -DCASES=${FIXTURE}/cases.cmake
                        -DNAMESPACES=${NAMESPACES} -P ${CHECK}
                RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE errors)
set(said "${output}${errors}")
set(problems "")
if(status EQUAL 0)
  list(APPEND problems "the check passed")
endif()
foreach(expected
        "src/core/climbs.hpp names calendars, of src/calendars/"
        "src/core/climbs.hpp names calendars::EventCache, of src/calendars/"
        "src/core/climbs.hpp names app::App, of src/app/"
        "src/core/climbs.hpp names ui::Page, of src/ui/"
        "src/core/climbs.hpp names jobs::Deletion, of src/upkeep/")
  string(FIND "${said}" "${expected}" at)
  if(at EQUAL -1)
    list(APPEND problems "it did not say: ${expected}")
  endif()
endforeach()
string(FIND "${said}" "keeps.hpp" at)
if(NOT at EQUAL -1)
  list(APPEND problems "it refused keeps.hpp")
endif()
if(problems)
  list(JOIN problems "\n" text)
  message(FATAL_ERROR "${text}\nThe check said:\n${said}")
endif()
