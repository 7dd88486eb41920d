# Makes the build's release packages with cpack (CPACK, the config of
# BUILD) into OUT, emptied first, with SOURCE_DATE_EPOCH set, unpacks each
# and checks what a user gets: exactly the files each package should hold,
# the texts as the sources have them, every file at that time,
# and of the program that it is the one it should be:
# - ZIP (Windows): NAME/ with pelorin.exe, which needs no DLL of the
#   compiler's (OBJDUMP lists what it imports), README.txt, LICENSE.txt and
#   HOW-TO-USE.txt with Windows line ends;
# - TGZ: NAME/ with BINDIR/pelorin (run with --version unless CROSS is set),
#   the manual page, the completions and the license (copyright);
# - DEB: the same below /usr, the manual page compressed, the zsh
#   completion where Debian's zsh looks, and as dependencies none (STATIC,
#   its program needing no shared library) or only the C and C++ runtimes.
cmake_minimum_required(VERSION 3.20)
set(epoch 1700000000)
file(REMOVE_RECURSE "${OUT}")
execute_process(COMMAND "${CMAKE_COMMAND}" -E env SOURCE_DATE_EPOCH=${epoch}
  "${CPACK}" --config "${BUILD}/CPackConfig.cmake" -B "${OUT}"
  RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "cpack failed: ${output}")
endif()
set(problems "")

# The files below DIR, and any whose time is not the epoch.
function(unpacked dir out)
  file(GLOB_RECURSE files RELATIVE "${dir}" "${dir}/*")
  foreach(path IN LISTS files)
    file(TIMESTAMP "${dir}/${path}" time "%s" UTC)
    if(NOT time STREQUAL epoch)
      list(APPEND problems "${path} has the time ${time}, not SOURCE_DATE_EPOCH")
    endif()
  endforeach()
  list(SORT files)
  set(${out} "${files}" PARENT_SCOPE)
  set(problems "${problems}" PARENT_SCOPE)
endfunction()

function(expect_files what got)
  set(wanted ${ARGN})
  list(SORT wanted)
  if(NOT got STREQUAL wanted)
    list(APPEND problems "${what} holds\n  ${got}\nnot\n  ${wanted}")
  endif()
  set(problems "${problems}" PARENT_SCOPE)
endfunction()

# FILE has the bytes of SOURCE, with CRLF line ends where CRLF is given
# (compared as files: reading a file drops its carriage returns).
function(expect_text file source)
  file(READ "${SOURCE}/${source}" wanted)
  if(ARGN STREQUAL "CRLF")
    string(REPLACE "\n" "\r\n" wanted "${wanted}")
  endif()
  file(WRITE "${OUT}/wanted" "${wanted}")
  execute_process(COMMAND "${CMAKE_COMMAND}" -E compare_files "${file}" "${OUT}/wanted" RESULT_VARIABLE differ)
  if(differ)
    list(APPEND problems "${file} is not ${source}")
  endif()
  set(problems "${problems}" PARENT_SCOPE)
endfunction()

foreach(generator IN LISTS GENERATORS)
  set(dir "${OUT}/unpacked-${generator}")
  file(MAKE_DIRECTORY "${dir}")
  if(generator STREQUAL "ZIP" OR generator STREQUAL "TGZ")
    if(generator STREQUAL "ZIP")
      set(package "${OUT}/${NAME}.zip")
    else()
      set(package "${OUT}/${NAME}.tar.gz")
    endif()
    if(NOT EXISTS "${package}")
      list(APPEND problems "cpack made no ${package}")
      continue()
    endif()
    execute_process(COMMAND "${CMAKE_COMMAND}" -E tar xf "${package}" WORKING_DIRECTORY "${dir}")
    unpacked("${dir}" files)
  endif()
  if(generator STREQUAL "ZIP")
    expect_files("${NAME}.zip" "${files}" ${NAME}/pelorin.exe ${NAME}/README.txt ${NAME}/LICENSE.txt
      ${NAME}/HOW-TO-USE.txt)
    expect_text("${dir}/${NAME}/README.txt" README.md CRLF)
    expect_text("${dir}/${NAME}/LICENSE.txt" LICENSE CRLF)
    expect_text("${dir}/${NAME}/HOW-TO-USE.txt" doc/windows-how-to-use.txt CRLF)
    execute_process(COMMAND "${OBJDUMP}" -p "${dir}/${NAME}/pelorin.exe" OUTPUT_VARIABLE imports)
    string(REGEX MATCHALL "DLL Name: [^\n]*" dlls "${imports}")
    if(NOT dlls OR dlls MATCHES "(lib|LIB)[^;]*[.]dll")
      list(APPEND problems "pelorin.exe needs a DLL that Windows lacks: ${dlls}")
    endif()
  elseif(generator STREQUAL "TGZ")
    expect_files("${NAME}.tar.gz" "${files}" ${NAME}/${BINDIR}/pelorin ${NAME}/${MANDIR}/man1/pelorin.1
      ${NAME}/${DATADIR}/bash-completion/completions/pelorin ${NAME}/${ZSHDIR}/_pelorin
      ${NAME}/${DATADIR}/doc/pelorin/copyright)
    expect_text("${dir}/${NAME}/${MANDIR}/man1/pelorin.1" doc/pelorin.1)
    expect_text("${dir}/${NAME}/${ZSHDIR}/_pelorin" doc/pelorin.zsh-completion)
    expect_text("${dir}/${NAME}/${DATADIR}/doc/pelorin/copyright" LICENSE)
    if(NOT CROSS)
      execute_process(COMMAND "${dir}/${NAME}/${BINDIR}/pelorin" --version OUTPUT_VARIABLE version)
      if(NOT version STREQUAL "pelorin ${VERSION}\n")
        list(APPEND problems "the packed pelorin --version prints '${version}'")
      endif()
    endif()
  elseif(generator STREQUAL "DEB")
    file(GLOB package "${OUT}/pelorin_${VERSION}_*.deb")
    if(NOT package)
      list(APPEND problems "cpack made no pelorin_${VERSION}_*.deb")
      continue()
    endif()
    execute_process(COMMAND dpkg-deb -x "${package}" "${dir}" RESULT_VARIABLE status)
    execute_process(COMMAND dpkg-deb -f "${package}" Depends OUTPUT_VARIABLE depends OUTPUT_STRIP_TRAILING_WHITESPACE)
    unpacked("${dir}" files)
    expect_files("the .deb" "${files}" usr/bin/pelorin usr/share/man/man1/pelorin.1.gz
      usr/share/bash-completion/completions/pelorin usr/share/zsh/vendor-completions/_pelorin
      usr/share/doc/pelorin/copyright)
    expect_text("${dir}/usr/share/doc/pelorin/copyright" LICENSE)
    # A .deb that depends on nothing holds a program that needs no shared
    # library.
    execute_process(COMMAND "${OBJDUMP}" -p "${dir}/usr/bin/pelorin" OUTPUT_VARIABLE headers)
    string(REGEX MATCHALL "NEEDED[^\n]*" needed "${headers}")
    if(STATIC AND (needed OR NOT headers MATCHES "file format"))
      list(APPEND problems "the static program's .deb holds a program that needs: ${needed}")
    endif()
    string(REGEX REPLACE " *\\([^)]*\\)" "" names "${depends}")
    string(REPLACE ", " ";" names "${names}")
    list(REMOVE_ITEM names libc6 libgcc-s1 libstdc++6)
    if(STATIC AND NOT depends STREQUAL "")
      list(APPEND problems "the static program's .deb depends on ${depends}")
    elseif(NOT STATIC AND (names OR NOT depends MATCHES "libc6"))
      list(APPEND problems "the .deb depends on '${depends}', not on the C and C++ runtimes alone")
    endif()
  endif()
endforeach()
if(problems)
  list(JOIN problems "\n" text)
  message(FATAL_ERROR "${text}")
endif()
message(STATUS "packages: ${GENERATORS}, each as a user should get it")
