# Run by CPack on the staged files of each package, before it packs them
# (CPACK_PRE_BUILD_SCRIPTS): the .deb alone gets lintian's overrides, which
# mean nothing in the other packages.
if(CPACK_GENERATOR STREQUAL "DEB")
  # Not file(INSTALL): CPack's DESTDIR is still set here and would be put in front.
  set(dir ${CPACK_TEMPORARY_INSTALL_DIRECTORY}/usr/share/lintian/overrides)
  file(MAKE_DIRECTORY ${dir})
  file(COPY_FILE ${CPACK_DAT_LINTIAN_OVERRIDES} ${dir}/dat-tools)
  file(CHMOD ${dir}/.. ${dir} DIRECTORY_PERMISSIONS
       OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  file(CHMOD ${dir}/dat-tools PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
endif()
