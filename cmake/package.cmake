# What `cmake --install` installs and what `cpack` in a build folder makes: on POSIX a Debian
# package, for Windows a zip (varnok-<version>-win64.zip).
if(WIN32)
  # The manual page as plain text, for a system without man.
  find_program(VARNOK_MAN man REQUIRED)
  set(manual_text ${PROJECT_BINARY_DIR}/varnok-manual.txt)
  add_custom_command(OUTPUT ${manual_text}
    COMMAND sh -c "MANWIDTH=80 LC_ALL=C.UTF-8 \"$0\" -l \"$1\" > \"$2\""
            ${VARNOK_MAN} ${PROJECT_SOURCE_DIR}/doc/varnok.1 ${manual_text}
    DEPENDS ${PROJECT_SOURCE_DIR}/doc/varnok.1
    COMMENT "Rendering the manual page as text"
    VERBATIM)
  add_custom_target(varnok_manual_text ALL DEPENDS ${manual_text})

  # One folder: the program beside its README, license and manual.
  install(TARGETS varnok RUNTIME DESTINATION .)
  install(FILES README.md DESTINATION .)
  install(FILES LICENSE DESTINATION . RENAME LICENSE.txt)
  install(FILES ${manual_text} DESTINATION .)

  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_NAME varnok)
  set(CPACK_PACKAGE_FILE_NAME varnok-${PROJECT_VERSION}-win64)
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
  set(CPACK_STRIP_FILES ON)
else()
  include(GNUInstallDirs)
  install(TARGETS varnok RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(FILES doc/varnok.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  install(FILES LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR} RENAME copyright)

  set(CPACK_GENERATOR DEB)
  set(CPACK_PACKAGE_NAME varnok)
  set(CPACK_PACKAGE_CONTACT "varnok developers <varnok@example.invalid>")
  set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "remove the buyer's purchase data from DRM-free M4A music files")
  set(CPACK_PACKAGE_DESCRIPTION "varnok writes a copy of a DRM-free M4A file without the purchase
atoms (account e-mail, owner's name, purchase date), with fixed header times and every size
and chunk offset repaired, the audio untouched. With one file it lists the atom tree.")
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION sound)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
endif()
include(CPack)
