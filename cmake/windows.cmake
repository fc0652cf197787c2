# The Windows build: the program's entry and the zip (included from the top-level
# CMakeLists.txt when building for Windows).

# Only what the layer uses of windows.h, and no min/max macros.
target_compile_definitions(varnok_platform PRIVATE WIN32_LEAN_AND_MEAN NOMINMAX)

# The entry is the Windows layer's wmain(), which takes the arguments as UTF-16. It belongs to
# the program alone: the layer's tests link the layer with GoogleTest's main().
# So is the question whether the console is on a screen, which the tests under Wine, where
# none is, answer for themselves in a second build of the program (tests/windows).
target_sources(varnok PRIVATE platform/windows/entry.cpp platform/windows/console_window.cpp)
target_compile_definitions(varnok PRIVATE WIN32_LEAN_AND_MEAN NOMINMAX)
target_link_options(varnok PRIVATE -municode)

# The manual page as plain text, for a system without man.
find_program(VARNOK_MAN man REQUIRED)
set(manual_text ${CMAKE_BINARY_DIR}/varnok-manual.txt)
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

# `cpack` in a build folder makes varnok-<version>-win64.zip.
set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME varnok)
set(CPACK_PACKAGE_FILE_NAME varnok-${PROJECT_VERSION}-win64)
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
set(CPACK_STRIP_FILES ON)
include(CPack)
