# Installing and packaging. `cmake --install` puts the three programs in bin/
# and, off Windows, their manual pages in share/man/man1/ and the copyright
# file and changelog in share/doc/dat-tools/; CPack makes a .deb and a .tar.gz
# of that on Linux, and on Windows a .zip of the executables, a short readme,
# the license and the changelog.
include(GNUInstallDirs)
include(${CMAKE_CURRENT_LIST_DIR}/package_docs.cmake)

# Directories made by the install are 0755 whatever the umask, as Debian wants
# them, and so that the packages' bytes don't depend on who built them.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

set(CPACK_PACKAGE_CONTACT "dat_tools maintainers <maintainers@dat-tools.invalid>")

if(WIN32)
  # Read with Windows tools: CR LF line ends, and .txt so that a double click opens them.
  configure_file(${PROJECT_SOURCE_DIR}/packaging/windows-readme.txt ${CMAKE_BINARY_DIR}/README.txt
                 @ONLY NEWLINE_STYLE CRLF)
  configure_file(${PROJECT_SOURCE_DIR}/LICENSE ${CMAKE_BINARY_DIR}/LICENSE.txt @ONLY NEWLINE_STYLE CRLF)
  # The release notes from the first release heading on: what comes before it
  # tells the project's developers how the file is kept, not its users.
  file(READ ${PROJECT_SOURCE_DIR}/CHANGELOG.md dat_changelog)
  string(FIND "${dat_changelog}" "\n## " dat_first_release)
  string(SUBSTRING "${dat_changelog}" ${dat_first_release} -1 dat_changelog)
  string(REGEX REPLACE "^\n" "" dat_changelog "${dat_changelog}")
  file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/CHANGELOG.txt CONTENT "${dat_changelog}" @ONLY NEWLINE_STYLE CRLF)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/CHANGELOG.md)
  install(FILES ${CMAKE_BINARY_DIR}/README.txt ${CMAKE_BINARY_DIR}/LICENSE.txt ${CMAKE_BINARY_DIR}/CHANGELOG.txt
          DESTINATION .)
  set(CPACK_GENERATOR ZIP)
else()
  # Debian's places and formats: a machine-readable copyright file holding the
  # license, and the changelog in Debian's format, made from CHANGELOG.md.
  set(doc_dir ${CMAKE_INSTALL_DATAROOTDIR}/doc/dat-tools)
  dat_debian_copyright(${PROJECT_SOURCE_DIR}/LICENSE ${CMAKE_BINARY_DIR}/doc/copyright)
  dat_debian_changelog(${PROJECT_SOURCE_DIR}/CHANGELOG.md dat-tools ${PROJECT_VERSION} "${CPACK_PACKAGE_CONTACT}"
                       ${CMAKE_BINARY_DIR}/doc/changelog)
  install(FILES ${CMAKE_BINARY_DIR}/doc/copyright ${CMAKE_BINARY_DIR}/doc/changelog.gz DESTINATION ${doc_dir})
  # Manual pages are shipped compressed, as Debian's tools expect; -n keeps
  # the time stamp out, so the same page compresses to the same bytes.
  find_program(DAT_GZIP gzip REQUIRED)
  set(pages)
  foreach(page unbale.1 baleup.1 balelist.1)
    set(out ${CMAKE_BINARY_DIR}/man/${page})
    add_custom_command(OUTPUT ${out}.gz
      COMMAND ${CMAKE_COMMAND} -E copy ${PROJECT_SOURCE_DIR}/man/${page} ${out}
      COMMAND ${DAT_GZIP} -9 -n -f ${out}
      DEPENDS ${PROJECT_SOURCE_DIR}/man/${page}
      VERBATIM)
    list(APPEND pages ${out}.gz)
  endforeach()
  add_custom_target(man_pages ALL DEPENDS ${pages})
  set(changelog ${CMAKE_BINARY_DIR}/doc/changelog)
  add_custom_command(OUTPUT ${changelog}.gz
    COMMAND ${DAT_GZIP} -9 -n -c ${changelog} > ${changelog}.gz
    DEPENDS ${changelog})
  add_custom_target(changelog ALL DEPENDS ${changelog}.gz)
  install(FILES ${pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  set(CPACK_GENERATOR DEB TGZ)
endif()

set(CPACK_PACKAGE_NAME dat-tools)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "unpack, pack and list DAT archives (unbale, baleup, balelist)")
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/packages)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "unbale unpacks a DAT archive into a directory tree; baleup packs such a\ntree back into an archive; balelist lists an archive's members and checks\nthem without unpacking it.")
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/cpack_staging.cmake)
set(CPACK_POST_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/cpack_reproducible.cmake)
set(CPACK_DAT_LINTIAN_OVERRIDES ${PROJECT_SOURCE_DIR}/packaging/lintian-overrides)  # CPACK_: passed to that script
find_program(DAT_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(DAT_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)  # Depends: from the libraries the programs link
else()
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6, libstdc++6, libgcc-s1")
endif()

include(CPack)
