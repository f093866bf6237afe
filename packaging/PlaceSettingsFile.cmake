# Puts the shipped settings file beside the build tree's executable unless a
# settings file is there already: that one may hold the language chosen in a
# run of the panel, which a rebuild must keep.
#   cmake -DSOURCE=<shipped file> -DDESTINATION=<file beside the executable> -P PlaceSettingsFile.cmake
if(NOT EXISTS "${DESTINATION}" AND NOT IS_SYMLINK "${DESTINATION}")
  file(COPY_FILE "${SOURCE}" "${DESTINATION}")
endif()
