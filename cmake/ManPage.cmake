# relaydesk_install_man_page(PAGE SECTION): compresses the manual page PAGE
# (a roff file of the source tree) with gzip -9n at build time, as Debian
# installs them (-n keeps the name and time out of the file, so the package
# is reproducible), and installs PAGE.gz to man/manSECTION.
find_program(RELAYDESK_GZIP gzip REQUIRED)
function(relaydesk_install_man_page page section)
  get_filename_component(name ${page} NAME)
  get_filename_component(source ${page} ABSOLUTE)
  set(compressed ${CMAKE_CURRENT_BINARY_DIR}/man/${name}.gz)
  add_custom_command(OUTPUT ${compressed}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/man
    COMMAND ${RELAYDESK_GZIP} -9 -n -c ${source} > ${compressed}
    DEPENDS ${source}
    COMMENT "Compressing the manual page ${name}"
    VERBATIM)
  add_custom_target(man_${name} ALL DEPENDS ${compressed})
  install(FILES ${compressed} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section})
endfunction()
