# Installation and the Debian package (CPack), for Linux builds. With
# ORVANTIS_PACKAGE the build also writes the man page and the bash and zsh
# completions, all from the program's own help (scripts/help-docs), so they
# follow the command tree. scripts/release turns it on.
if(WIN32)
  return()
endif()
option(ORVANTIS_PACKAGE "Build the man page and shell completions and describe the Debian package" OFF)

include(GNUInstallDirs)
install(TARGETS orvantis RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
if(NOT ORVANTIS_PACKAGE)
  return()
endif()

# Packaging takes what scripts/release built (the program and its docs), not
# every target: the test peers stay unbuilt.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)
set(doc ${CMAKE_BINARY_DIR}/doc)
set(doc_files ${doc}/orvantis.1.gz ${doc}/orvantis.bash ${doc}/_orvantis)
add_custom_command(OUTPUT ${doc_files}
  COMMAND /usr/bin/python3 ${CMAKE_SOURCE_DIR}/scripts/help-docs --out ${doc} -- $<TARGET_FILE:orvantis>
  DEPENDS orvantis ${CMAKE_SOURCE_DIR}/scripts/help-docs
  COMMENT "Man page and shell completions from the program's help"
  VERBATIM)
add_custom_target(orvantis-docs ALL DEPENDS ${doc_files})

install(FILES ${doc}/orvantis.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${doc}/orvantis.bash DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
        RENAME orvantis)
install(FILES ${doc}/_orvantis DESTINATION ${CMAKE_INSTALL_DATADIR}/zsh/vendor-completions)
install(FILES README.md packaging/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME orvantis)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Orvantis <support@${ORVANTIS_DOMAIN}>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Orvantis CLI: chia sẻ dịch vụ cục bộ qua tunnel Orvantis")
set(CPACK_PACKAGE_DESCRIPTION "Đưa web app, SSH, cơ sở dữ liệu và game server UDP trên máy này ra địa chỉ \
công khai của dịch vụ Orvantis, không cần mở cổng vào. Chương trình được liên kết tĩnh.")
set(CPACK_PACKAGE_HOMEPAGE_URL "https://${ORVANTIS_DOMAIN}")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT) # orvantis_<version>_<arch>.deb
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Everything is linked in: the package depends on nothing.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
include(CPack)
