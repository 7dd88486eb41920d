# Installs the build BUILD below PREFIX (emptied first) and checks that the
# program, the manual page and the bash and zsh completions are where they
# belong (BINDIR, MANDIR, DATADIR and ZSHDIR, as the build has them), the
# program stripped (READELF shows no symbol table) and printing VERSION (run
# through RUNNER, where given, as qemu runs another machine's), the others
# as doc/ holds them.
cmake_minimum_required(VERSION 3.20)
file(REMOVE_RECURSE "${PREFIX}")
execute_process(COMMAND "${CMAKE_COMMAND}" --install "${BUILD}" --prefix "${PREFIX}"
  RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "cmake --install failed: ${output}")
endif()
set(problems "")
set(program "${PREFIX}/${BINDIR}/pelorin")
if(NOT EXISTS "${program}")
  list(APPEND problems "no ${BINDIR}/pelorin")
else()
  execute_process(COMMAND ${RUNNER} "${program}" --version OUTPUT_VARIABLE version)
  if(NOT version STREQUAL "pelorin ${VERSION}\n")
    list(APPEND problems "${BINDIR}/pelorin --version prints '${version}', not 'pelorin ${VERSION}'")
  endif()
  execute_process(COMMAND "${READELF}" -S "${program}" OUTPUT_VARIABLE sections RESULT_VARIABLE status)
  if(NOT status EQUAL 0 OR sections MATCHES "[.]symtab")
    list(APPEND problems "${BINDIR}/pelorin is not stripped")
  endif()
endif()
foreach(pair "${MANDIR}/man1/pelorin.1=doc/pelorin.1"
             "${DATADIR}/bash-completion/completions/pelorin=doc/pelorin.bash-completion"
             "${ZSHDIR}/_pelorin=doc/pelorin.zsh-completion")
  string(REPLACE "=" ";" pair "${pair}")
  list(GET pair 0 installed)
  list(GET pair 1 source)
  if(NOT EXISTS "${PREFIX}/${installed}")
    list(APPEND problems "no ${installed}")
    continue()
  endif()
  file(READ "${PREFIX}/${installed}" got)
  file(READ "${SOURCE}/${source}" wanted)
  if(NOT got STREQUAL wanted)
    list(APPEND problems "${installed} is not ${source}")
  endif()
endforeach()
if(problems)
  list(JOIN problems "\n" text)
  message(FATAL_ERROR "${text}")
endif()
message(STATUS "installed: pelorin, stripped, its manual page and its completions")
