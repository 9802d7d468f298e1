# Runs the cases of tests/scripts/floors.cmake: cmake -DCXX=... -DSOURCE_DIR=... -DCASES=... -P.
# Each header a floor must find is preprocessed alone ("-include", which looks in the working
# directory first, as a quoted include looks beside its file) from the floor's folder with the
# floor's include path; the headers it must not find are asked for together (found_among).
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

# The headers of `headers` that are found from the folder with the include path, into `out`: one
# run of the preprocessor that asks for each with __has_include, as a quoted include in a file of
# the folder looks for it (beside its file first: -iquote the folder).
function(found_among folder includes headers out)
  set(flags "")
  foreach(dir IN LISTS includes)
    list(APPEND flags "-I${dir}")
  endforeach()
  get_filename_component(work ${CASES} DIRECTORY)
  string(MAKE_C_IDENTIFIER ${folder} name)
  set(probe "${work}/probe_${name}.cpp")
  set(text "")
  foreach(header IN LISTS headers)
    string(APPEND text "#if __has_include(\"${header}\")\nfound \"${header}\"\n#endif\n")
  endforeach()
  file(WRITE ${probe} "${text}")
  execute_process(COMMAND ${CXX} -std=gnu++23 -E -P -iquote ${SOURCE_DIR}/${folder} ${flags} ${probe}
                  RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE errors)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${folder}: the preprocessor failed asking for ${headers}:\n${errors}")
  endif()
  string(REGEX MATCHALL "found \"[^\"]+\"" lines "${output}")
  set(found "")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "found \"([^\"]+)\"" "\\1" header "${line}")
    list(APPEND found "${header}")
  endforeach()
  set(${out} "${found}" PARENT_SCOPE)
endfunction()

function(floor library folder includes)
  cmake_parse_arguments(ARG "" "" "REFUSES;FINDS" ${ARGN})
  found_among(${folder} "${includes}" "${ARG_REFUSES}" climbing)
  foreach(header IN LISTS climbing)
    list(APPEND failures "${library} (${folder}) finds ${header}, of a floor above it")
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

# A quoted include of a path from its own file's folder ("../top/boot.hpp") is found whatever the
# include path: none is written.
file(GLOB_RECURSE sources ${SOURCE_DIR}/src/*.cpp ${SOURCE_DIR}/src/*.hpp)
foreach(source IN LISTS sources)
  file(STRINGS ${source} relative REGEX "^[ \t]*#[ \t]*include[ \t]*\"\\.")
  if(relative)
    file(RELATIVE_PATH name ${SOURCE_DIR} ${source})
    list(APPEND failures "${name} includes a path from its own folder: ${relative}")
  endif()
endforeach()
if(failures)
  list(JOIN failures "\n" text)
  message(FATAL_ERROR "${text}")
endif()
