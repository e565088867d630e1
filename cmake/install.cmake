# What `cmake --install` puts beside the program, and the Debian package that
# CPack builds from the same install rules (`cpack -G DEB` in the build tree).
include(GNUInstallDirs)

install(FILES ${PROJECT_SOURCE_DIR}/doc/postwick.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${PROJECT_SOURCE_DIR}/doc/postwick.ini.example DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME postwick)
set(CPACK_PACKAGE_VENDOR "postwick developers")
set(CPACK_PACKAGE_CONTACT "postwick developers <postwick@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "send one e-mail per run over SMTP")
set(CPACK_PACKAGE_DESCRIPTION
    "postwick sends one e-mail per run: the recipients, subject, text and one\n\
optional attachment come from the command line; the SMTP server, the sender\n\
and the password from postwick.ini. It speaks SMTP over TLS (from the first\n\
byte, or by STARTTLS on port 25) with certificate verification always on,\n\
and authenticates with AUTH PLAIN.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION mail)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The run-time libraries (libssl3, libc6, libstdc++6, ...) are read off the
# binary by dpkg-shlibdeps; the trusted roots are what TLS verification needs.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS ca-certificates)
include(CPack)
