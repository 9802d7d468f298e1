# Runs the cases of tests/scripts/floors.cmake: cmake -DCXX=... -DSOURCE_DIR=... -DCASES=... -P.
# Each header is preprocessed alone ("-include", which looks in the working directory first, as
# a quoted include looks beside its file) from the floor's folder with the floor's include path.
set(failures "")

function(preprocess folder includes header out_found)
  set(flags "")
  foreach(dir IN LISTS includes)
    list(APPEND flags "-I${dir}")
  endforeach()
  execute_process(COMMAND ${CXX} -std=gnu++23 -E -P -x c++ -include ${header} ${flags} /dev/null
                  WORKING_DIRECTORY ${SOURCE_DIR}/${folder}
                  RESULT_VARIABLE status OUTPUT_QUIET ERROR_VARIABLE errors)
  if(status EQUAL 0)
    set(${out_found} TRUE PARENT_SCOPE)
  elseif(errors MATCHES "${header}: No such file or directory")
    set(${out_found} FALSE PARENT_SCOPE)
  else()
    message(FATAL_ERROR "${folder}: ${header} failed otherwise than not found:\n${errors}")
  endif()
endfunction()

function(floor library folder includes)
  cmake_parse_arguments(ARG "" "" "REFUSES;FINDS" ${ARGN})
  foreach(header IN LISTS ARG_REFUSES)
    preprocess(${folder} "${includes}" ${header} found)
    if(found)
      list(APPEND failures "${library} (${folder}) finds ${header}, of a floor above it")
    endif()
  endforeach()
  foreach(header IN LISTS ARG_FINDS)
    preprocess(${folder} "${includes}" ${header} found)
    if(NOT found)
      list(APPEND failures "${library} (${folder}) does not find ${header}, of its own floor or one below")
    endif()
  endforeach()
  set(failures "${failures}" PARENT_SCOPE)
endfunction()

include(${CASES})
if(failures)
  list(JOIN failures "\n" text)
  message(FATAL_ERROR "${text}")
endif()
