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

# The published asset and sidecar served by a fake registry; `version update` from a copy of
# this build installs them (tests/release_update_test.cpp).
if(TARGET ravelin)
  ravelin_unit_test(release_update_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/release_update_test.cpp
    LIBS ravelin_cli_process ravelin_test_registry)
  target_compile_definitions(release_update_test PRIVATE
    RAVELIN_EXECUTABLE="$<TARGET_FILE:ravelin>"
    RAVELIN_CMAKE_COMMAND="${CMAKE_COMMAND}"
    RAVELIN_STRIP="${CMAKE_STRIP}"
    RAVELIN_RELEASE_ASSET_SCRIPT="${PROJECT_SOURCE_DIR}/cmake/release-asset.cmake")
  add_dependencies(release_update_test ravelin)
endif()
