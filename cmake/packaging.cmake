# Installation and the Debian package.
#   cmake --install BUILD --prefix PREFIX [--strip]   PREFIX/bin/ravelin, PREFIX/share/doc/ravelin/
#   cpack -G DEB --config BUILD/CPackConfig.cmake      ravelin_<version>_amd64.deb
# The package's Depends come from dpkg-shlibdeps on the stripped executable, so they name
# exactly the runtime libraries it links against, at the versions it was built with.

include(GNUInstallDirs)

install(TARGETS ravelin RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES
  ${PROJECT_SOURCE_DIR}/README.md
  ${PROJECT_SOURCE_DIR}/LICENSE
  ${PROJECT_SOURCE_DIR}/NOTICE
  DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/ravelin)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ravelin)
set(CPACK_PACKAGE_VENDOR "The ravelin authors")
set(CPACK_PACKAGE_CONTACT "The ravelin authors <ravelin@lanternworks.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "MCP server that lets an AI assistant read a Forgejo forge")
set(CPACK_PACKAGE_DESCRIPTION
  "ravelin is a Model Context Protocol server offering read-only tools (whoami, get_repo,\n\
get_issue, list_issues) for one Forgejo instance, over standard input and output or\n\
Streamable HTTP. It uses the logins kept by the tackle command-line client.")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE amd64)
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# HTTPS to the forge needs the system's trust store; libcurl4 only recommends it.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "ca-certificates")
include(CPack)
