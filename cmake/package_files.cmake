# Run by cpack on the files of each package once they are installed in its
# staging directory (CPACK_PRE_BUILD_SCRIPTS in cmake/packaging.cmake).
# The .deb is laid out as Debian's own packages are: the zsh completion
# where Debian's zsh looks for it, the manual page compressed (with no name
# or time inside, so that one commit gives the same bytes; cpack gives each
# file SOURCE_DATE_EPOCH's time where it is set).
set(root "${CPACK_TEMPORARY_INSTALL_DIRECTORY}")
if(CPACK_GENERATOR STREQUAL "DEB")
  set(usr "${root}${CPACK_PACKAGING_INSTALL_PREFIX}")
  file(MAKE_DIRECTORY "${usr}/share/zsh/vendor-completions")
  file(RENAME "${usr}/${CPACK_PELORIN_ZSH_DIR}/_pelorin" "${usr}/share/zsh/vendor-completions/_pelorin")
  file(REMOVE_RECURSE "${usr}/share/zsh/site-functions")
  execute_process(COMMAND gzip -9n "${usr}/${CPACK_PELORIN_MAN_DIR}/man1/pelorin.1" RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "gzip of the manual page failed")
  endif()
endif()
