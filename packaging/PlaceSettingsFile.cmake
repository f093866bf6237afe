# Puts the shipped settings file beside the build tree's executable unless a
# settings file is there already: that one may hold the language chosen in a
# run of the panel, which a rebuild must keep, and is never changed.
#
# The file placed names the language of the locale the build runs in, so that
# the panel's first start shows words its user reads: LC_ALL, else
# LC_MESSAGES, else LANG (the POSIX order). The language comes from the table
# the panel's own first start uses (settings/FirstStartLanguages.inc), read
# the way settings/SettingsLocation.cpp (LangCodeForLocale) reads it: the
# codeset and modifier are ignored, the language is the name's first piece
# and the territory its last. A shipped file that has a [language] section
# of its own is placed as it is.
#   cmake -DSOURCE=<shipped file> -DDESTINATION=<file beside the executable> -P PlaceSettingsFile.cmake
if(EXISTS "${DESTINATION}" OR IS_SYMLINK "${DESTINATION}")
  return()
endif()

set(locale "")
foreach(variable LC_ALL LC_MESSAGES LANG)
  if(NOT "$ENV{${variable}}" STREQUAL "")
    set(locale "$ENV{${variable}}")
    break()
  endif()
endforeach()
string(REGEX REPLACE "[.@].*$" "" locale "${locale}")
string(REGEX REPLACE "[-_]" ";" pieces "${locale}")
list(LENGTH pieces piece_count)
set(first "")
set(territory "")
if(piece_count GREATER 0)
  list(GET pieces 0 first)
  string(TOLOWER "${first}" first)
endif()
if(piece_count GREATER 1)
  list(GET pieces -1 territory)
  string(TOUPPER "${territory}" territory)
endif()

# The rows, {"language", "territory", "code"}, one a line; the first that
# matches gives the code, and an empty field matches anything.
set(table "${CMAKE_CURRENT_LIST_DIR}/../settings/FirstStartLanguages.inc")
set(row_pattern "^{\"([a-z]*)\", \"([A-Z]*)\", \"([a-z]+)\"},$")
file(STRINGS "${table}" rows REGEX "^{")
set(language "")
foreach(row IN LISTS rows)
  if(NOT row MATCHES "${row_pattern}")
    message(FATAL_ERROR "${table}: not a row of the table: ${row}")
  endif()
  if((CMAKE_MATCH_1 STREQUAL "" OR CMAKE_MATCH_1 STREQUAL first)
     AND (CMAKE_MATCH_2 STREQUAL "" OR CMAKE_MATCH_2 STREQUAL territory))
    set(language "${CMAKE_MATCH_3}")
    break()
  endif()
endforeach()
if(language STREQUAL "")
  message(FATAL_ERROR "${table}: no row for the locale '${locale}'")
endif()

file(READ "${SOURCE}" contents)
# Section names are read without regard to case or blanks around them.
if(NOT contents MATCHES "(^|\n)[ \t]*\\[[ \t]*[Ll][Aa][Nn][Gg][Uu][Aa][Gg][Ee][ \t]*\\]")
  if(NOT contents STREQUAL "" AND NOT contents MATCHES "\n$")
    string(APPEND contents "\n")
  endif()
  string(APPEND contents "\n[language]\nLanguage=${language}\n")
endif()
# Written beside the destination and renamed over it, so that an interrupted
# build leaves no half file for the panel to read.
file(WRITE "${DESTINATION}.part" "${contents}")
file(RENAME "${DESTINATION}.part" "${DESTINATION}")
