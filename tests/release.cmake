# release: what users install, made from this build tree (Debian package, cmake --install, the
# release asset and its sidecar), checked by tests/release_artefacts_test.sh.
find_program(RAVELIN_DPKG_DEB dpkg-deb)
if(TARGET ravelin AND RAVELIN_DPKG_DEB)
  add_test(NAME release_artefacts
    COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/release_artefacts_test.sh ${PROJECT_SOURCE_DIR}
            ${PROJECT_BINARY_DIR} ${CMAKE_CURRENT_BINARY_DIR}/release_artefacts
            ${CMAKE_COMMAND} ${CMAKE_CPACK_COMMAND})
  set_tests_properties(release_artefacts PROPERTIES TIMEOUT 300)
endif()
