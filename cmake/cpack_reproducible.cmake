# Run by CPack on each package it has made (CPACK_POST_BUILD_SCRIPTS), when
# SOURCE_DATE_EPOCH is set: packs it again so that its bytes depend on the
# files alone, not on the file system or the clock of the machine that built
# it. CPack already dates every entry at SOURCE_DATE_EPOCH, but it orders the
# entries of a .tar.gz and a .zip as the file system lists the staged folder,
# sums the .deb's Installed-Size from the sizes of its folders on disk, and
# writes a .zip's times in the local time zone, with each file's access and
# change times beside them.
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
  return()
endif()
string(TIMESTAMP date "%Y-%m-%d %H:%M:%S UTC" UTC)  # SOURCE_DATE_EPOCH, as tar reads a date

# What was staged for the package: <top>/<its folder>/...
get_filename_component(root ${CPACK_TEMPORARY_DIRECTORY} NAME)

foreach(package IN LISTS CPACK_PACKAGE_FILES)
  if(package MATCHES "\\.tar\\.gz$")
    # Entries sorted by name, owned by root, modes free of the umask, the gzip
    # header without a time.
    execute_process(
      COMMAND tar --sort=name --format=gnu --owner=0 --group=0 --numeric-owner --mode=u+rw,go-w,go+rX
              "--mtime=${date}" -C ${CPACK_TOPLEVEL_DIRECTORY} -cf - ${root}
      COMMAND gzip -9 -n
      OUTPUT_FILE ${package}
      COMMAND_ERROR_IS_FATAL ANY)
  elseif(package MATCHES "\\.zip$")
    # Made again by Info-ZIP without its extra fields (-X), which would hold
    # each file's access and change times: the files in name order (folders
    # follow from them), dated SOURCE_DATE_EPOCH, in UTC.
    find_program(zip zip)
    if(NOT zip)
      message(FATAL_ERROR "a reproducible .zip needs zip (Debian package zip)")
    endif()
    file(GLOB_RECURSE files RELATIVE ${CPACK_TOPLEVEL_DIRECTORY} ${CPACK_TEMPORARY_DIRECTORY}/*)
    list(SORT files)
    execute_process(COMMAND touch -m -d @$ENV{SOURCE_DATE_EPOCH} ${files}
                    WORKING_DIRECTORY ${CPACK_TOPLEVEL_DIRECTORY} COMMAND_ERROR_IS_FATAL ANY)
    string(REPLACE ";" "\n" files "${files}")
    file(WRITE ${CPACK_TOPLEVEL_DIRECTORY}/zip-files.txt "${files}\n")
    file(REMOVE ${package})
    execute_process(COMMAND ${CMAKE_COMMAND} -E env TZ=UTC ${zip} -q -X -D -@ ${package}
                    INPUT_FILE ${CPACK_TOPLEVEL_DIRECTORY}/zip-files.txt WORKING_DIRECTORY ${CPACK_TOPLEVEL_DIRECTORY} COMMAND_ERROR_IS_FATAL ANY)
  elseif(package MATCHES "\\.deb$")
    # Installed-Size as dpkg counts it: each file's KiB rounded up, 1 for each
    # folder; dpkg-deb then sorts the entries and dates them at SOURCE_DATE_EPOCH.
    set(unpacked ${CPACK_TOPLEVEL_DIRECTORY}/deb-unpacked)
    file(REMOVE_RECURSE ${unpacked})
    execute_process(COMMAND dpkg-deb --raw-extract ${package} ${unpacked} COMMAND_ERROR_IS_FATAL ANY)
    # Unpacking applies the umask: modes as the .tar.gz has them.
    execute_process(COMMAND chmod -R u+rw,go-w,go+rX ${unpacked} COMMAND_ERROR_IS_FATAL ANY)
    file(GLOB_RECURSE entries LIST_DIRECTORIES true ${unpacked}/*)
    set(kib 0)
    foreach(entry IN LISTS entries)
      if(entry MATCHES "/DEBIAN(/|$)")
        continue()
      elseif(IS_DIRECTORY ${entry})
        math(EXPR kib "${kib} + 1")
      else()
        file(SIZE ${entry} size)
        math(EXPR kib "${kib} + (${size} + 1023) / 1024")
      endif()
    endforeach()
    file(READ ${unpacked}/DEBIAN/control control)
    string(REGEX REPLACE "\nInstalled-Size: [0-9]+\n" "\nInstalled-Size: ${kib}\n" control "${control}")
    file(WRITE ${unpacked}/DEBIAN/control "${control}")
    execute_process(COMMAND dpkg-deb --root-owner-group -Zxz --build ${unpacked} ${package}
                    OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
    file(REMOVE_RECURSE ${unpacked})
  endif()
endforeach()
