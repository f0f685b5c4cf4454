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
    std::vector<std::string> causes{};
  };
  const std::string run = "run " + shown;
  const std::vector<Case> cases = {
      {"echo 'ravelin 1.2.3 (abc, built x)'", "ravelin 1.2.3 (abc, built x)", ""},
      {"printf ' \\n ravelin 1\\t\\n'; echo ignored >&2", "ravelin 1", ""},
      {"[ \"$1\" = --version ] && [ $# = 1 ] && echo ok", "ok", ""},
      // The environment is ours, whole.
      {"echo \"$RAVELIN_SMOKE_MARK\"", "inherited", ""},
      {"echo 'bad' >&2; exit 4", "", shown + " exited with exit status: 4: bad"},
      {"exit 1", "", shown + " exited with exit status: 1: no stderr"},
      {"kill -TERM $$", "", shown + " exited with signal: 15 (SIGTERM): no stderr"},
      {"printf '\\t\\n'", "", shown + " produced no output (expected the version banner)"},
      // The bounds: 300 ms and 4096 bytes a stream in this test.
      {"exec sleep 5", "", run, {"it did not finish within 300 ms"}},
      {"exec >&-; exec 2>&-; sleep 5", "", run, {"it did not finish within 300 ms"}},
      {"head -c 4097 /dev/zero", "", run, {"its standard output exceeds 4096 bytes"}},
      {"head -c 4097 /dev/zero >&2; echo ok", "", run, {"its standard error exceeds 4096 bytes"}},
      {"head -c 4096 /dev/zero | tr '\\0' v", std::string(4096, 'v'), ""},
  };
  ASSERT_EQ(::setenv("RAVELIN_SMOKE_MARK", "inherited", 1), 0);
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
      EXPECT_EQ(result.error().causes(), c.causes);
    }
  }
  ::unsetenv("RAVELIN_SMOKE_MARK");

  // Without a time-out a slow build is waited for; its output stays bounded.
  std::ofstream(exe) << "#!/bin/sh\nsleep 0.5; echo 'ravelin slow'\n";
  auto slow = smoke(exe, {});
  ASSERT_TRUE(slow) << slow.error().render();
  EXPECT_EQ(*slow, "ravelin slow");
  std::ofstream(exe) << "#!/bin/sh\nexec yes\n";
  auto endless = smoke(exe, {});
  ASSERT_FALSE(endless);
  EXPECT_EQ(endless.error().causes(),
            std::vector<std::string>{"its standard output exceeds " +
                                     std::to_string(kSmokeOutputLimit) + " bytes"});

  fs::remove(exe);
  auto missing = smoke(exe, {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "spawn " + shown);
  EXPECT_EQ(missing.error().causes(),
            (std::vector<std::string>{"start " + exe.string(),
                                      "spawn: No such file or directory (os error 2)"}));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace ravelin::version
