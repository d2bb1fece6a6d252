# Builds the .deb and the .tar.gz from an installed build and checks what they
# hold: the three programs, runnable, their manual pages, which must render
# without a warning, the copyright file with the license and the changelog of
# this version; no .comment section in the programs, and in a release build
# the hardening. Run by CTest with -DBUILD=<build dir> -DCPACK=<cpack>
# -DWORK=<dir> -DVERSION=<x.y.z> -DREADELF=<readelf> -DHARDENED=<0 or 1>.
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})

execute_process(COMMAND ${CPACK} -G "DEB;TGZ" --config ${BUILD}/CPackConfig.cmake -B ${WORK}
                RESULT_VARIABLE status OUTPUT_VARIABLE log ERROR_VARIABLE log)
file(GLOB debs ${WORK}/*.deb)
file(GLOB tgzs ${WORK}/*.tar.gz)
list(LENGTH debs count)
list(LENGTH tgzs tgz_count)
if(NOT status EQUAL 0 OR NOT count EQUAL 1 OR NOT tgz_count EQUAL 1)
  message(FATAL_ERROR "cpack made ${count} .deb and ${tgz_count} .tar.gz files (status ${status}):\n${log}")
endif()

# Both packages hold the same tree, the .deb under /usr.
set(tree bin/unbale bin/baleup bin/balelist share/man/man1/unbale.1.gz share/man/man1/baleup.1.gz
         share/man/man1/balelist.1.gz share/doc/dat-tools/copyright share/doc/dat-tools/changelog.gz)
execute_process(COMMAND dpkg-deb --contents ${debs} OUTPUT_VARIABLE contents COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND ${CMAKE_COMMAND} -E tar tf ${tgzs} OUTPUT_VARIABLE tgz_contents COMMAND_ERROR_IS_FATAL ANY)
foreach(path IN LISTS tree)
  if(NOT contents MATCHES " \\./usr/${path}\n")
    message(FATAL_ERROR "usr/${path} is missing from the .deb:\n${contents}")
  endif()
  if(NOT tgz_contents MATCHES "^[^/\n]+/${path}\n|\n[^/\n]+/${path}\n")
    message(FATAL_ERROR "${path} is missing from the .tar.gz:\n${tgz_contents}")
  endif()
endforeach()
execute_process(COMMAND dpkg-deb --field ${debs} Package Depends Section OUTPUT_VARIABLE fields COMMAND_ERROR_IS_FATAL ANY)
if(NOT fields MATCHES "Package: dat-tools\n" OR NOT fields MATCHES "Depends: [^\n]*libc6")
  message(FATAL_ERROR "unexpected control fields:\n${fields}")
endif()

# What the package unpacks to runs and reads.
execute_process(COMMAND dpkg-deb -x ${debs} ${WORK}/root COMMAND_ERROR_IS_FATAL ANY)

# The copyright file in Debian's machine-readable format carries the license
# whole; the changelog, in Debian's format, opens with this version.
set(doc ${WORK}/root/usr/share/doc/dat-tools)
file(READ ${doc}/copyright copyright)
foreach(wanted "^Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"
               "\nFiles: \\*\nCopyright: 2026 dat-tools developers\nLicense: Expat\n Permission is hereby granted"
               "\n \\.\n THE SOFTWARE IS PROVIDED \"AS IS\"" "OTHER DEALINGS IN THE\n SOFTWARE\\.\n$")
  if(NOT copyright MATCHES "${wanted}")
    message(FATAL_ERROR "the copyright file does not match \"${wanted}\":\n${copyright}")
  endif()
endforeach()
execute_process(COMMAND gzip -dc ${doc}/changelog.gz OUTPUT_VARIABLE changelog COMMAND_ERROR_IS_FATAL ANY)
string(REPLACE "." "\\." version "${VERSION}")
if(NOT changelog MATCHES "^dat-tools \\(${version}\\) unstable; urgency=medium\n\n  \\* [^\n]+\n.*\n -- [^\n]+>  [A-Z][a-z][a-z], [0-9][0-9] [A-Z][a-z][a-z] [0-9]+ 00:00:00 \\+0000\n")
  message(FATAL_ERROR "the changelog does not open with an entry for ${VERSION}:\n${changelog}")
endif()
foreach(program unbale baleup balelist)
  # No .comment (compiler versions) in any build; a release build hardened:
  # position-independent, stack protector, full RELRO with immediate binding.
  set(binary ${WORK}/root/usr/bin/${program})
  execute_process(COMMAND ${READELF} -W --file-header --program-headers --section-headers --dynamic --dyn-syms ${binary}
                  OUTPUT_VARIABLE elf COMMAND_ERROR_IS_FATAL ANY)
  if(elf MATCHES "] \\.comment ")
    message(FATAL_ERROR "${program} from the package has a .comment section")
  endif()
  if(HARDENED)
    foreach(wanted "Type: +DYN " "\\(FLAGS\\) +BIND_NOW" "\\(FLAGS_1\\) +Flags: NOW PIE" " GNU_RELRO " " __stack_chk_fail")
      if(NOT elf MATCHES "${wanted}")
        message(FATAL_ERROR "${program} from the package lacks \"${wanted}\":\n${elf}")
      endif()
    endforeach()
  endif()

  execute_process(COMMAND ${WORK}/root/usr/bin/${program} RESULT_VARIABLE status OUTPUT_VARIABLE out)
  if(NOT status EQUAL 2 OR NOT out MATCHES "usage|infile|outfile")
    message(FATAL_ERROR "${program} from the package gave status ${status}:\n${out}")
  endif()
  execute_process(COMMAND gzip -dc ${WORK}/root/usr/share/man/man1/${program}.1.gz
                  COMMAND groff -man -Tutf8 -ww
                  OUTPUT_VARIABLE page ERROR_VARIABLE warnings RESULT_VARIABLE status)
  string(TOUPPER ${program} title)
  if(NOT status EQUAL 0 OR NOT warnings STREQUAL "" OR NOT page MATCHES "${title}\\(1\\)")
    message(FATAL_ERROR "the manual page of ${program} does not render cleanly (status ${status}):\n${warnings}")
  endif()
endforeach()
