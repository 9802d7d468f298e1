# Runs the cases of tests/scripts/floors.cmake: cmake -DCXX=... -DSOURCE_DIR=... -DCASES=... -DNAMESPACES=... -P.
# Each header a floor must find is preprocessed alone ("-include", which looks in the working
# directory first, as a quoted include looks beside its file) from the floor's folder with the
# floor's include path; the headers it must not find are asked for together (found_among).
cmake_minimum_required(VERSION 3.25)  # the policies of a script run alone (IN_LIST)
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

# ---- Names ----
# A header also names no type of a folder its own does not build on: a forward declaration
# ("namespace calendars { class EventCache; }" in a core header) or a qualified name
# ("calendars::EventCache") would hold a higher floor's type where no include shows it. The folder
# of a name is that of its namespace, or of the type itself where the map lists it by name
# (cmake/namespaces.cmake, NAMESPACES); names of no namespace of the map (std::, boost::) are
# another library's. Comments, texts and local namespace aliases are not names.
include(${NAMESPACES})
foreach(entry IN LISTS NAMESPACE_FOLDERS)
  string(REPLACE "=" ";" pair "${entry}")
  list(GET pair 0 key)
  list(GET pair 1 dir)
  string(REPLACE "::" "__" key "${key}")
  set(folder_of_${key} ${dir})
endforeach()

# The folder of the qualified name `name` (a::b::C): that of its longest beginning the map lists,
# or empty.
function(folder_of name out)
  string(REPLACE "::" ";" parts "${name}")
  list(LENGTH parts n)
  while(n GREATER 0)
    list(SUBLIST parts 0 ${n} head)
    list(JOIN head "__" key)
    if(DEFINED folder_of_${key})
      set(${out} ${folder_of_${key}} PARENT_SCOPE)
      return()
    endif()
    math(EXPR n "${n} - 1")
  endwhile()
  set(${out} "" PARENT_SCOPE)
endfunction()

# The code of a source's text `var`, in place: without comments, character and string literals,
# and with no ";" (which would cut a CMake list).
macro(code_of var)
  string(REPLACE ";" " " ${var} "${${var}}")
  string(REGEX REPLACE "/\\*([^*]|\\*+[^*/])*\\*+/" " " ${var} "${${var}}")
  string(REGEX REPLACE "//[^\n]*" "" ${var} "${${var}}")
  string(REGEX REPLACE "'([^'\\\n]|\\\\.)'" "''" ${var} "${${var}}")
  string(REGEX REPLACE "\"([^\"\\\n]|\\\\.)*\"" "\"\"" ${var} "${${var}}")
endmacro()

# names(folder includes): the headers of src/<folder>/ name only types of the folders on the
# include path (its own and those it builds on).
function(names folder includes)
  set(sees "")
  foreach(dir IN LISTS includes)
    if(dir MATCHES "/folder-roots/([a-z_]+)$")
      list(APPEND sees ${CMAKE_MATCH_1})
    endif()
  endforeach()
  file(GLOB_RECURSE headers ${SOURCE_DIR}/src/${folder}/*.hpp)
  foreach(header IN LISTS headers)
    file(READ ${header} text)
    code_of(text)
    set(named "")
    # What it declares in a namespace, and the namespaces it opens.
    string(REGEX MATCHALL "namespace[ \t\r\n]+[A-Za-z_][A-Za-z_0-9:]*[ \t\r\n]*{[^{}]*}" blocks "${text}")
    foreach(block IN LISTS blocks)
      string(REGEX MATCH "^namespace[ \t\r\n]+([A-Za-z_][A-Za-z_0-9:]*)" ignored "${block}")
      set(space ${CMAKE_MATCH_1})
      string(REGEX MATCHALL "(struct|class|union|enum)([ \t\r\n]+(class|struct))?[ \t\r\n]+[A-Za-z_][A-Za-z_0-9]*"
             declared "${block}")
      foreach(declaration IN LISTS declared)
        string(REGEX MATCH "[A-Za-z_][A-Za-z_0-9]*$" type "${declaration}")
        list(APPEND named "${space}::${type}")
      endforeach()
    endforeach()
    string(REGEX MATCHALL "namespace[ \t\r\n]+[A-Za-z_][A-Za-z_0-9:]*[ \t\r\n]*{" opened "${text}")
    foreach(opening IN LISTS opened)
      string(REGEX MATCH "^namespace[ \t\r\n]+([A-Za-z_][A-Za-z_0-9:]*)" ignored "${opening}")
      list(APPEND named "${CMAKE_MATCH_1}")
    endforeach()
    # Its qualified names, but those through a namespace alias of its own.
    string(REGEX MATCHALL "[A-Za-z_][A-Za-z_0-9]*(::[A-Za-z_][A-Za-z_0-9]*)+" qualified "${text}")
    string(REGEX MATCHALL "namespace[ \t\r\n]+[A-Za-z_][A-Za-z_0-9]*[ \t\r\n]*=" aliasing "${text}")
    set(aliases "")
    foreach(alias IN LISTS aliasing)
      string(REGEX MATCH "^namespace[ \t\r\n]+([A-Za-z_][A-Za-z_0-9]*)" ignored "${alias}")
      list(APPEND aliases "${CMAKE_MATCH_1}")
    endforeach()
    foreach(name IN LISTS qualified)
      string(REGEX MATCH "^[A-Za-z_][A-Za-z_0-9]*" first "${name}")
      if(NOT first IN_LIST aliases)
        list(APPEND named "${name}")
      endif()
    endforeach()
    list(REMOVE_DUPLICATES named)
    file(RELATIVE_PATH shown ${SOURCE_DIR} ${header})
    foreach(name IN LISTS named)
      folder_of("${name}" owner)
      if(owner AND NOT owner IN_LIST sees)
        list(APPEND failures "${shown} names ${name}, of src/${owner}/, a folder ${folder}/ does not build on")
      endif()
    endforeach()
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
