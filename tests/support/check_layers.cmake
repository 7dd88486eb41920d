# Every folder of the program includes only itself and the folders below it.
# LAYERS lists them from the bottom up; a file in one may include a header
# of any folder before it in the list, never of one after it. The folders
# around the program (tests, benchmark, fuzzer, examples, tools) sit on top
# and may include anything; any other folder holding sources must be
# placed in the list. Run by `ctest -R layers`, or by hand:
#   cmake -DSOURCE=. -P tests/support/check_layers.cmake
cmake_minimum_required(VERSION 3.20)
set(LAYERS base platform archive status plan write modes cli)
set(ON_TOP tests bench fuzz examples tools)

if(NOT SOURCE)
  message(FATAL_ERROR "SOURCE is the source tree")
endif()
get_filename_component(SOURCE "${SOURCE}" ABSOLUTE)

set(problems "")
set(below "")
foreach(layer IN LISTS LAYERS)
  file(GLOB files RELATIVE "${SOURCE}" "${SOURCE}/${layer}/*.h" "${SOURCE}/${layer}/*.cpp")
  foreach(file IN LISTS files)
    file(STRINGS "${SOURCE}/${file}" includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
    foreach(line IN LISTS includes)
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]*)\".*" "\\1" header "${line}")
      if(NOT header MATCHES "/")
        list(APPEND problems "${file}: #include \"${header}\" names no folder")
        continue()
      endif()
      string(REGEX REPLACE "/.*" "" folder "${header}")
      if(NOT folder STREQUAL layer AND NOT folder IN_LIST below)
        list(APPEND problems "${file}: ${layer}/ includes ${header}, which is not below it")
      endif()
    endforeach()
  endforeach()
  list(APPEND below ${layer})
endforeach()

# A folder of sources that is in neither list would go unchecked.
file(GLOB top RELATIVE "${SOURCE}" "${SOURCE}/*")
foreach(folder IN LISTS top)
  if(NOT IS_DIRECTORY "${SOURCE}/${folder}" OR folder MATCHES "^(build|\\.)")
    continue()
  endif()
  file(GLOB sources "${SOURCE}/${folder}/*.h" "${SOURCE}/${folder}/*.cpp")
  if(sources AND NOT folder IN_LIST LAYERS AND NOT folder IN_LIST ON_TOP)
    list(APPEND problems "${folder}/ holds sources but has no place in LAYERS")
  endif()
endforeach()

if(problems)
  list(JOIN problems "\n  " text)
  message(FATAL_ERROR "Includes against the layers (${LAYERS}, bottom first):\n  ${text}")
endif()
message(STATUS "Layers hold, bottom first: ${LAYERS}")
