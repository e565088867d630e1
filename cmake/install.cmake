# What `cmake --install` puts beside the program; the Debian package
# (debian/, built with dpkg-buildpackage) installs through the same rules.
include(GNUInstallDirs)

install(FILES ${PROJECT_SOURCE_DIR}/doc/postwick.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${PROJECT_SOURCE_DIR}/doc/postwick.ini.example DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR})
