# Puts the shipped settings file beside the build tree's executable unless a
# settings file is there already: that one may hold the language chosen in a
# run of the panel, which a rebuild must keep, and is never changed.
#
# The file placed names the language of the locale the build runs in, so that
# the panel's first start shows words its user reads: LC_ALL, else
# LC_MESSAGES, else LANG (the POSIX order); Chinese of the mainland and
# Singapore (zh_CN, zh_SG) is chs, of Taiwan, Hong Kong and Macao (zh_TW,
# zh_HK, zh_MO) cht, anything else eng. The codeset and modifier are
# ignored and the territory is the name's last piece. The panel's own first
# start keeps the same table (settings/SettingsLocation.cpp,
# LangCodeForLocale). A shipped file that has a [language] section of its
# own is placed as it is.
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
set(language eng)
if(piece_count GREATER 1)
  list(GET pieces 0 first)
  list(GET pieces -1 territory)
  string(TOLOWER "${first}" first)
  string(TOUPPER "${territory}" territory)
  if(first STREQUAL "zh")
    if(territory MATCHES "^(CN|SG)$")
      set(language chs)
    elseif(territory MATCHES "^(TW|HK|MO)$")
      set(language cht)
    endif()
  endif()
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
