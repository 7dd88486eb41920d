# Writes OUT, a C++ header that holds the bytes of the file IN as the array
# NAME (in namespace pelorin), so that a text kept in the repository as it
# is read (modes/gallery.html) is built into the program. Run with
# cmake -DIN=... -DOUT=... -DNAME=... -P cmake/embed_file.cmake.
file(READ "${IN}" bytes HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${bytes}")
string(REGEX REPLACE "((0x..,){24})" "\\1\n    " bytes "${bytes}")
file(RELATIVE_PATH shown "${CMAKE_CURRENT_LIST_DIR}/.." "${IN}")
set(text "// Made from ${shown} at build time by cmake/embed_file.cmake: edit that file.
#pragma once

namespace pelorin {

inline constexpr unsigned char ${NAME}[] = {
    ${bytes}
};

}  // namespace pelorin
")
# Rewritten only when it changes, so that what includes it is not rebuilt
# for nothing.
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
  if(old STREQUAL text)
    return()
  endif()
endif()
file(WRITE "${OUT}" "${text}")
