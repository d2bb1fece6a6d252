# The documents Debian wants in /usr/share/doc/<package>/, made at configure
# time from LICENSE and CHANGELOG.md, which stay the only copies to edit.

# dat_debian_copyright(<license file> <out>): the copyright file in Debian's
# machine-readable format, holder and text from the license file, whose
# second paragraph is its "Copyright (c) <year> <holder>" line.
function(dat_debian_copyright license out)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${license})
  file(READ ${license} text)
  if(NOT text MATCHES "^MIT License\n\nCopyright \\(c\\) ([^\n]+)\n\n(.+)$")
    message(FATAL_ERROR "${license}: expected the MIT license with one copyright line")
  endif()
  set(holder "${CMAKE_MATCH_1}")
  string(STRIP "${CMAKE_MATCH_2}" body)
  # Continuation lines start with a blank; an empty line is written " .".
  string(REPLACE "\n\n" "\n.\n" body "${body}")
  string(REPLACE "\n" "\n " body "${body}")
  file(CONFIGURE OUTPUT ${out} CONTENT
"Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: dat-tools

Files: *
Copyright: ${holder}
License: Expat
 ${body}
")
endfunction()

# dat_debian_changelog(<CHANGELOG.md> <package> <version> <maintainer> <out>):
# the changelog in Debian's format. Each `## VERSION - YYYY-MM-DD` heading
# opens an entry, each `- ` line opens an item, lines indented by two blanks
# continue it; everything else is left out. The newest entry must be the
# project's version, so that a release can't leave its changelog behind.
function(dat_debian_changelog changelog package version maintainer out)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${changelog})
  file(READ ${changelog} text)
  string(REPLACE ";" "<semicolon>" text "${text}")  # lines become list items below
  string(REPLACE "\n" ";" lines "${text}")
  set(result "")
  set(entry "")
  set(first_version "")
  foreach(line IN LISTS lines)
    if(line MATCHES "^## ([^ ]+) - ([0-9][0-9][0-9][0-9])-([0-9][0-9])-([0-9][0-9])$")
      string(APPEND result "${entry}")
      if(first_version STREQUAL "")
        set(first_version ${CMAKE_MATCH_1})
      endif()
      dat_rfc2822_date(${CMAKE_MATCH_2} ${CMAKE_MATCH_3} ${CMAKE_MATCH_4} date)
      string(APPEND result "${package} (${CMAKE_MATCH_1}) unstable; urgency=medium\n\n")
      set(entry "\n -- ${maintainer}  ${date}\n\n")
    elseif(NOT entry STREQUAL "" AND line MATCHES "^- (.+)$")
      string(APPEND result "  * ${CMAKE_MATCH_1}\n")
    elseif(NOT entry STREQUAL "" AND line MATCHES "^  ([^ ].*)$")
      string(APPEND result "    ${CMAKE_MATCH_1}\n")
    endif()
  endforeach()
  string(APPEND result "${entry}")
  if(NOT first_version STREQUAL version)
    message(FATAL_ERROR "${changelog}: the newest entry is \"${first_version}\", the project's version ${version}")
  endif()
  string(REPLACE "<semicolon>" ";" result "${result}")
  string(REGEX REPLACE "\n+$" "\n" result "${result}")
  file(CONFIGURE OUTPUT ${out} CONTENT "${result}")
endfunction()

# dat_rfc2822_date(<year> <month> <day> <out>): midnight UTC of that day, as
# Debian's changelog writes it ("Sat, 12 Dec 2026 00:00:00 +0000").
function(dat_rfc2822_date year month day out)
  math(EXPR m "${month}")  # no leading zero
  math(EXPR d "${day}")
  # Sakamoto's day of the week, 0 for Sunday.
  set(offsets 0 3 2 5 0 3 5 1 4 6 2 4)
  math(EXPR i "${m} - 1")
  list(GET offsets ${i} offset)
  set(y ${year})
  if(m LESS 3)
    math(EXPR y "${y} - 1")
  endif()
  math(EXPR weekday "(${y} + ${y} / 4 - ${y} / 100 + ${y} / 400 + ${offset} + ${d}) % 7")
  set(weekdays Sun Mon Tue Wed Thu Fri Sat)
  set(months Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec)
  list(GET weekdays ${weekday} wd)
  list(GET months ${i} mon)
  set(${out} "${wd}, ${day} ${mon} ${year} 00:00:00 +0000" PARENT_SCOPE)
endfunction()
