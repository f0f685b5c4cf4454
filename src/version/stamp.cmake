# Writes the build identity into OUTPUT (a .cpp file). Run at every build, so BUILD_TIME is the
# moment of the build, not of configuration. Inputs: SOURCE_DIR, OUTPUT, VERSION, UPDATE_URL.
# Outside a git checkout (a source archive) the commit field is twelve zeros.

string(TIMESTAMP build_time "%Y-%m-%dT%H:%M:%SZ" UTC)

set(commit "000000000000")
find_program(GIT git)
if(GIT)
  execute_process(
    COMMAND ${GIT} -c safe.directory=* -C ${SOURCE_DIR} rev-parse --verify HEAD
    OUTPUT_VARIABLE head RESULT_VARIABLE status ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(status EQUAL 0 AND head MATCHES "^[0-9a-f]+$")
    string(SUBSTRING "${head}" 0 12 commit)
  endif()
endif()

if(UPDATE_URL STREQUAL "")
  set(UPDATE_URL "https://codeberg.org/api/packages/lanternworks/generic/ravelin")
endif()
# As a C++ string literal body.
string(REPLACE "\\" "\\\\" update_url "${UPDATE_URL}")
string(REPLACE "\"" "\\\"" update_url "${update_url}")

set(content "// Generated at build time by src/version/stamp.cmake.
#include \"version/build_info.hpp\"

namespace ravelin::build {

constinit const std::string_view VERSION_BANNER = \"${VERSION} (${commit}, built ${build_time})\";
constinit const std::string_view BUILD_TIME = \"${build_time}\";
constinit const std::string_view UPDATE_BASE_URL = \"${update_url}\";

}  // namespace ravelin::build
")

# Unchanged content (a reproducible build with SOURCE_DATE_EPOCH) keeps the file's time.
set(old "")
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" old)
endif()
if(NOT old STREQUAL content)
  file(WRITE "${OUTPUT}" "${content}")
endif()
