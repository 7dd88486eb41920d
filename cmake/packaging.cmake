# What `cmake --install` puts where, and the release packages that `cpack`
# makes from it in the build directory, each named with the project's
# version (project() in CMakeLists.txt):
# - a Windows build (cmake/mingw-*.cmake): pelorin-VERSION-windows-ARCH.zip,
#   a folder that holds pelorin.exe, README.txt, LICENSE.txt and
#   HOW-TO-USE.txt;
# - a Linux build: pelorin-VERSION-linux-ARCH.tar.gz, a folder with bin/,
#   the manual page, the completions and the license below share/, and
#   pelorin_VERSION_ARCH.deb, the same below /usr. The release's is a static
#   build (-DPELORIN_STATIC=ON), which runs on any Linux of its machine; a
#   .deb of a program linked with its runtimes (PELORIN_STATIC_PIE) depends
#   on nothing either, another gets the dependencies dpkg-shlibdeps finds.
# With SOURCE_DATE_EPOCH set, every file of a package carries that time, so
# that one commit gives the same packages byte for byte.
include(GNUInstallDirs)

# Installed stripped, as `--strip` would: most of a RelWithDebInfo build's
# 13 MB is its debugging information.
install(CODE "set(CMAKE_INSTALL_DO_STRIP TRUE)")
if(WIN32)
  # What a user unpacks and drops archives onto: the program and three
  # texts, with Windows line ends so that any editor shows them.
  install(TARGETS pelorin RUNTIME DESTINATION .)
  foreach(pair "README.md=README.txt" "LICENSE=LICENSE.txt" "doc/windows-how-to-use.txt=HOW-TO-USE.txt")
    string(REPLACE "=" ";" pair "${pair}")
    list(GET pair 0 source)
    list(GET pair 1 name)
    file(READ ${CMAKE_CURRENT_SOURCE_DIR}/${source} text)
    string(REPLACE "\n" "\r\n" text "${text}")
    set(out ${CMAKE_CURRENT_BINARY_DIR}/windows-texts/${name})
    file(WRITE ${out} "${text}")
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${source})
    install(FILES ${out} DESTINATION .)
  endforeach()
else()
  install(TARGETS pelorin RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  # The manual page and the bash and zsh completions, written by hand in
  # doc/ (tests check that they know every option the help lists). zsh
  # looks in site-functions below most prefixes (Homebrew's, /usr/local);
  # the .deb moves the file to where Debian's zsh looks, vendor-completions.
  set(PELORIN_ZSH_COMPLETION_DIR ${CMAKE_INSTALL_DATADIR}/zsh/site-functions CACHE STRING
    "Where the zsh completion is installed, below the prefix")
  install(FILES doc/pelorin.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  install(FILES doc/pelorin.bash-completion DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
    RENAME pelorin)
  install(FILES doc/pelorin.zsh-completion DESTINATION ${PELORIN_ZSH_COMPLETION_DIR} RENAME _pelorin)
  # The license, where Debian keeps a package's.
  install(FILES LICENSE DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/pelorin RENAME copyright)
endif()

set(CPACK_PACKAGE_NAME pelorin)
set(CPACK_PACKAGE_VENDOR "the pelorin developers")
set(CPACK_PACKAGE_CONTACT "the pelorin developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "unpack and rebuild .ykc/.dat game-resource archives")
set(CPACK_RESOURCE_FILE_LICENSE ${CMAKE_CURRENT_SOURCE_DIR}/LICENSE)
set(CPACK_STRIP_FILES ON)
set(CPACK_VERBATIM_VARIABLES ON)
if(WIN32)
  set(PELORIN_PACKAGE_GENERATORS ZIP)
  set(PELORIN_PACKAGE_NAME pelorin-${PROJECT_VERSION}-windows-${CMAKE_SYSTEM_PROCESSOR})
  set(CPACK_PACKAGE_FILE_NAME ${PELORIN_PACKAGE_NAME})
else()
  string(TOLOWER "${CMAKE_SYSTEM_NAME}" system)
  set(PELORIN_PACKAGE_GENERATORS TGZ)
  # A .deb where its dependencies are known: none for a static program,
  # else those dpkg-shlibdeps reads off it.
  find_program(PELORIN_DPKG_SHLIBDEPS dpkg-shlibdeps)
  if(CMAKE_SYSTEM_NAME STREQUAL "Linux" AND (PELORIN_LINKED_STATIC OR PELORIN_DPKG_SHLIBDEPS))
    list(APPEND PELORIN_PACKAGE_GENERATORS DEB)
  elseif(CMAKE_SYSTEM_NAME STREQUAL "Linux")
    message(STATUS "No dpkg-shlibdeps (Debian's dpkg-dev): cpack makes no .deb of a program that is not static")
  endif()
  set(PELORIN_PACKAGE_NAME pelorin-${PROJECT_VERSION}-${system}-${CMAKE_SYSTEM_PROCESSOR})
  set(CPACK_PACKAGE_FILE_NAME ${PELORIN_PACKAGE_NAME})
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION utils)
  set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "pelorin writes every entry of an archive under its stored Shift-JIS name,
as a real Japanese file name, repairs disguised PNG signatures and splits
image containers; it lists and tests archives, and packs an edited
extraction back into an archive.")
  if(PELORIN_LINKED_STATIC)
    set(CPACK_DEBIAN_PACKAGE_DEPENDS "")
  else()
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  endif()
endif()
# Run on each package's files before they are packed: where the .deb
# differs from the others, and the files' times.
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/package_files.cmake)
set(CPACK_PELORIN_ZSH_DIR "${PELORIN_ZSH_COMPLETION_DIR}")
set(CPACK_PELORIN_MAN_DIR "${CMAKE_INSTALL_MANDIR}")
# (CPack's module leaves its own values in CPACK_GENERATOR and
# CPACK_PACKAGE_FILE_NAME behind: the tests take the PELORIN_ ones.)
set(CPACK_GENERATOR ${PELORIN_PACKAGE_GENERATORS})
include(CPack)
