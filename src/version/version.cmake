# The version commands (banner, update check, self-update) and the build identity they report.

# ravelin_build_identity(NAME UPDATE_URL): a library holding a build identity stamped at every
# build, with UPDATE_URL as the package base URL (the built-in default when empty). The shipped
# executable takes the configured RAVELIN_UPDATE_URL; tests build a second one with their own.
function(ravelin_build_identity name update_url)
  set(output ${CMAKE_CURRENT_BINARY_DIR}/${name}.cpp)
  # BUILD_TIME must be the moment of the build, so the stamp runs every time; the generated
  # file only changes when the identity does.
  add_custom_target(${name}_stamp
    COMMAND ${CMAKE_COMMAND}
      -DSOURCE_DIR=${PROJECT_SOURCE_DIR}
      -DOUTPUT=${output}
      -DVERSION=${PROJECT_VERSION}
      "-DUPDATE_URL=${update_url}"
      -P ${PROJECT_SOURCE_DIR}/src/version/stamp.cmake
    BYPRODUCTS ${output}
    COMMENT "Stamping the build identity (${name})"
    VERBATIM)
  add_library(${name} STATIC ${output})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  add_dependencies(${name} ${name}_stamp)
endfunction()

# The build constants are declared here and defined by whichever identity the executable links.
add_library(ravelin_version STATIC
  version/check.cpp version/freshness.cpp version/install.cpp version/output.cpp
  version/registry.cpp version/release.cpp version/sidecar.cpp version/smoke.cpp
  version/text.cpp version/update.cpp version/version.cpp)
target_link_libraries(ravelin_version
  PUBLIC ravelin_cli ravelin_base ravelin_http_client
  PRIVATE ravelin_url ICU::uc)
# Instrumented executables outgrow the release size cap (see kMaxReleaseBytes).
if(RAVELIN_SANITIZE)
  target_compile_definitions(ravelin_version PUBLIC RAVELIN_SANITIZED_BUILD)
endif()

ravelin_build_identity(ravelin_build_info "${RAVELIN_UPDATE_URL}")

ravelin_unit_test(version_test
  SOURCES version/freshness_test.cpp version/sidecar_test.cpp version/install_test.cpp
    version/smoke_test.cpp version/text_test.cpp version/update_test.cpp
  LIBS ravelin_version ravelin_build_info ravelin_test_http_server)
