#include "version/smoke.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <fstream>
#include <string>
#include <vector>

namespace ravelin::version {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

base::Result<std::string> smoke(const fs::path& exe, SmokeLimits limits) {
  asio::io_context io;
  auto future = asio::co_spawn(io, verify_installed_binary(exe, limits), asio::use_future);
  io.run();
  return future.get();
}

TEST(SmokeTest, JudgesTheNewExecutable) {
  std::string pattern = (fs::temp_directory_path() / "ravelin-smoke-XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const fs::path dir = pattern;
  const fs::path exe = dir / "ravelin";
  const std::string shown = exe.string() + " --version";
  struct Case {
    std::string script;
    std::string banner;   // when it passes
    std::string message;  // when it fails
  };
  const std::vector<Case> cases = {
      {"echo 'ravelin 1.2.3 (abc, built x)'", "ravelin 1.2.3 (abc, built x)", ""},
      {"printf ' \\n ravelin 1\\t\\n'; echo ignored >&2", "ravelin 1", ""},
      {"[ \"$1\" = --version ] && [ $# = 1 ] && echo ok", "ok", ""},
      {"echo 'bad' >&2; exit 4", "", shown + " exited with exit status: 4: bad"},
      {"exit 1", "", shown + " exited with exit status: 1: no stderr"},
      {"kill -TERM $$", "", shown + " exited with signal: 15 (SIGTERM): no stderr"},
      {"printf '\\t\\n'", "", shown + " produced no output (expected the version banner)"},
      // The bounds: 300 ms and 4096 bytes a stream in this test.
      {"exec sleep 5", "", shown + " did not exit within 300 ms; it was killed"},
      {"exec >&-; exec 2>&-; sleep 5", "", shown + " did not exit within 300 ms; it was killed"},
      {"head -c 4097 /dev/zero", "",
       shown + " wrote more than 4096 bytes to one stream; it was killed"},
      {"head -c 4096 /dev/zero | tr '\\0' v", std::string(4096, 'v'), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    std::ofstream(exe) << "#!/bin/sh\n" << c.script << "\n";
    ASSERT_EQ(::chmod(exe.c_str(), 0755), 0);
    auto result = smoke(exe, SmokeLimits{300ms, 4096});
    if (c.message.empty()) {
      ASSERT_TRUE(result) << result.error().render();
      EXPECT_EQ(*result, c.banner);
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().message(), c.message);
      EXPECT_TRUE(result.error().causes().empty());
    }
  }

  fs::remove(exe);
  auto missing = smoke(exe, {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "spawn " + shown);
  EXPECT_EQ(missing.error().causes(),
            std::vector<std::string>{"No such file or directory (os error 2)"});
  fs::remove_all(dir);
}

}  // namespace
}  // namespace ravelin::version
