# Installation (cmake --install) and the Debian package (scripts/package, CPack). The install
# folders (GNUInstallDirs) are set by the top-level CMakeLists.txt.

install(TARGETS kestrun RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# The modules go where the program looks for them (KESTRUN_MODULES_FROM_BIN from its own
# folder; not the multiarch library folder, which the program does not search).
get_property(kestrun_modules GLOBAL PROPERTY KESTRUN_MODULES)
install(TARGETS ${kestrun_modules} LIBRARY DESTINATION ${KESTRUN_MODULE_INSTALL_DIR}
  PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)

set(KESTRUN_PACKAGE_MAINTAINER "Kestrun developers <kestrun@users.noreply.invalid>"
  CACHE STRING "Maintainer named in the Debian package and its changelog")

# Manual page and package documents go in compressed, with no time stamp inside (gzip -n), so
# that the same sources give the same package.
set(kestrun_doc_dir ${CMAKE_CURRENT_BINARY_DIR}/doc)
string(TIMESTAMP kestrun_changelog_date "%a, %d %b %Y %H:%M:%S +0000" UTC)
configure_file(${PROJECT_SOURCE_DIR}/cmake/debian/changelog.in ${kestrun_doc_dir}/changelog @ONLY)
add_custom_command(
  OUTPUT ${kestrun_doc_dir}/kestrun.1.gz ${kestrun_doc_dir}/changelog.gz
  COMMAND ${CMAKE_COMMAND} -E copy ${PROJECT_SOURCE_DIR}/man/kestrun.1 ${kestrun_doc_dir}/kestrun.1
  COMMAND gzip -9 -n -f ${kestrun_doc_dir}/kestrun.1
  COMMAND gzip -9 -n -f -k ${kestrun_doc_dir}/changelog
  DEPENDS ${PROJECT_SOURCE_DIR}/man/kestrun.1 ${kestrun_doc_dir}/changelog
  VERBATIM)
add_custom_target(kestrun_man ALL DEPENDS ${kestrun_doc_dir}/kestrun.1.gz ${kestrun_doc_dir}/changelog.gz)

install(FILES ${kestrun_doc_dir}/kestrun.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${PROJECT_SOURCE_DIR}/cmake/debian/copyright ${kestrun_doc_dir}/changelog.gz
  DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kestrun)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${KESTRUN_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "console HTTP load tester replaying recorded HAR scenarios")
set(CPACK_PACKAGE_DESCRIPTION
  "Kestrun replays a browsing session recorded as a HAR file as the steps of\n"
  "a scenario run by many concurrent virtual users: fade-in, timed load,\n"
  "think times, status and XPath checks, body placeholders drawn from\n"
  "dictionaries and timing markers. It shows a live console dashboard during\n"
  "the load and prints a summary afterwards, optionally with a PDF report.")
string(REPLACE ";" "" CPACK_PACKAGE_DESCRIPTION "${CPACK_PACKAGE_DESCRIPTION}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION web)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The shared libraries come from dpkg-shlibdeps; the charts' font is read at run time.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "fonts-roboto-unhinted")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "ca-certificates")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
