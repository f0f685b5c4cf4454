// Credentials end to end: the built `ravelin serve` with a temporary HOME.
#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>
#include <string>

#include "forge_serve_process.hpp"
#include "support/fake_http_server.hpp"

namespace {

using forge_test::ServeProcess;

// Without keys.json every call writes the key store's notice to standard error. A client that
// pipes standard error and never reads it fills the pipe after some two thousand calls; the
// calls must go on being answered, and the process must still end when its input does.
TEST(CredsProcess, UnreadStandardErrorNeverStopsTheAnswers) {
  forge_test::TempDir home;
  const std::string host = "http://127.0.0.1:" + std::to_string(forge_test::closed_port()) + "/";
  ServeProcess serve(RAVELIN_EXECUTABLE,
                     {{"HOME", home.path().string()}, {"FORGEJO_HOST", host}, {"NO_COLOR", "1"}},
                     ServeProcess::Stderr::kUnreadPipe);
  const auto init = serve.initialize();
  ASSERT_TRUE(init.is_object() && init.as_object().contains("result"));
  constexpr int kCalls = 5000;  // ~150 KB of notices, more than twice a pipe's 64 KiB
  for (int i = 0; i < kCalls; ++i) {
    const auto response = serve.call_tool("whoami");
    const auto error = forge_test::rpc_error(response);
    ASSERT_TRUE(error.has_value()) << "call " << i << ": " << boost::json::serialize(response);
    ASSERT_TRUE(error->message.starts_with("error sending request for url")) << error->message;
  }
  EXPECT_EQ(serve.finish(std::chrono::seconds(10)), 0);
}

}  // namespace
