// The version commands against a fake package registry: `version update` replaces a copy of
// the built executable in a temporary directory, `version check` runs on the test build whose
// registry only the test's proxy serves.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "base/sha256.hpp"
#include "cli_process.hpp"
#include "fake_registry.hpp"

namespace ravelin::testing {
namespace {

namespace fs = std::filesystem;
using test_support::FakeHttpServer;
using test_support::FakeResponse;

const std::string kExecutable = RAVELIN_EXECUTABLE;
const std::string kRegistryBuild = RAVELIN_REGISTRY_BUILD;
// Base of the registry URL compiled into kRegistryBuild; the check tests answer for it through
// their proxy.
const std::string kTestRegistry = RAVELIN_TEST_REGISTRY;
constexpr std::string_view kAssetPath = FakeRegistry::kAssetPath;
constexpr std::string_view kSidecarPath = FakeRegistry::kSidecarPath;
// Shaped like a real --version line, so build_time_of and the eight-character "ravelin " cut in
// updated_lines work on it too.
const std::string kNewBanner = "ravelin 9.9.9 (0123456789ab, built 2099-01-01T00:00:00Z)";
// The published build: a shell script that prints kNewBanner, so the smoke test and banner_of
// accept it once installed.
const std::string kNewBuild = "#!/bin/sh\necho '" + kNewBanner + "'\n";
// HTTP dates far after and far before any build time.
constexpr std::string_view kFuture = "Thu, 01 Jan 2099 00:00:00 GMT";
constexpr std::string_view kPast = "Thu, 01 Jan 1970 00:00:00 GMT";

// Hex SHA-256 of bytes, as the sidecar and the checksum error show it.
std::string digest_of(std::string_view bytes) { return base::to_hex(base::sha256(bytes)); }

// "YYYY-MM-DDTHH:MM:SSZ" written in the HTTP date form, `shift` seconds later.
std::string http_date(const std::string& rfc3339, int shift = 0) {
  using namespace std::chrono;
  // Fields are taken at fixed offsets of the form: year at 0, month at 5, day at 8, hour at 11,
  // minute at 14, second at 17.
  const year_month_day date{year{std::stoi(rfc3339.substr(0, 4))},
                            month{static_cast<unsigned>(std::stoi(rfc3339.substr(5, 2)))},
                            day{static_cast<unsigned>(std::stoi(rfc3339.substr(8, 2)))}};
  // shift is added to the seconds before normalising, so 23:59:59 with shift 1 becomes 00:00:00 of
  // the next day, with weekday and month recomputed.
  const sys_seconds instant = sys_days(date) + hours(std::stoi(rfc3339.substr(11, 2))) +
                              minutes(std::stoi(rfc3339.substr(14, 2))) +
                              seconds(std::stoi(rfc3339.substr(17, 2)) + shift);
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // Splitting at midnight gives the calendar day and the time of day separately.
  const auto days = floor<std::chrono::days>(instant);
  const year_month_day ymd{days};
  const hh_mm_ss time{instant - days};
  char text[64];
  // c_encoding counts Sunday as 0, matching kDays; months are 1-based, hence the minus one.
  std::snprintf(text, sizeof text, "%s, %02u %s %d %02d:%02d:%02d GMT",
                kDays[weekday(days).c_encoding()], static_cast<unsigned>(ymd.day()),
                kMonths[static_cast<unsigned>(ymd.month()) - 1], static_cast<int>(ymd.year()),
                static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                static_cast<int>(time.seconds().count()));
  return text;
}

// The line an executable prints for --version, without its line feed.
std::string banner_of(const std::string& executable) {
  auto r = run_process(executable, {"--version"});
  EXPECT_EQ(r.status, 0);
  EXPECT_FALSE(r.out.empty());
  // The last character, the line feed, is dropped.
  return r.out.substr(0, r.out.size() - 1);
}

std::string build_time_of(const std::string& banner) {
  std::smatch match;
  // Captures the non-blank token ending in Z that closes the banner, between "built " and ")"; on
  // no match the failure is recorded and an empty string is returned.
  EXPECT_TRUE(std::regex_search(banner, match, std::regex(R"(built (\S+Z)\)$)"))) << banner;
  return match[1];
}

// A copy of the built executable alone in a temporary directory, and a fake registry that
// publishes `kNewBuild` under `latest` with a matching checksum.
class UpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "ravelin-update-XXXXXX").string();
    // mkdtemp replaces the X's and creates the directory with owner-only access, which the next
    // step widens.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    // Readable and searchable by everyone: one test runs the copy without privileges.
    fs::permissions(dir_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
    exe_ = dir_ / "ravelin";
    reset_executable();
    // The banner is read from the fresh copy before anything is published, so old_banner_ belongs
    // to the build under test.
    old_banner_ = banner_of(exe_);
    registry_.publish(kNewBuild);
    // By default HEAD reports a date later than any build, so a plain update downloads.
    registry_.answer_head(dated(kFuture));
  }
  void TearDown() override {
    std::error_code ignored;
    // Gives the owner back full access first, since one test leaves the directory read-only and
    // the file could not be removed; errors are ignored so cleanup never fails the test.
    fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add, ignored);
    fs::remove_all(dir_, ignored);
  }

  // The built executable again, with a mode of its own.
  void reset_executable() {
    // Overwrites so that cases in a loop each start from the original bytes; 0751 differs from the
    // common 0755 so that keeping the old mode can be checked.
    fs::copy_file(kExecutable, exe_, fs::copy_options::overwrite_existing);
    ASSERT_EQ(::chmod(exe_.c_str(), 0751), 0);
  }

  ProcessResult update(std::vector<std::string> extra = {}) {
    // A trailing slash is added to the base; BaseUrlChoice shows it yields the same asset URL as
    // without one.
    std::vector<std::string> args = {"version", "update", "--url", registry_.base() + "/"};
    args.insert(args.end(), extra.begin(), extra.end());
    return run_process(exe_, args);
  }

  std::string asset_url() const { return registry_.asset_url(); }
  std::string sidecar_url() const { return registry_.sidecar_url(); }

  std::vector<std::string> requests() const {
    std::vector<std::string> lines;
    // Each request as "METHOD target", in the order the registry recorded them.
    for (const auto& r : registry_.requests()) lines.push_back(r.method + " " + r.target);
    return lines;
  }

  // The executable is untouched and alone.
  void expect_untouched() {
    // Only the one file name may exist, so a leftover temporary download or backup fails the
    // check.
    EXPECT_EQ(names_in(dir_), std::set<std::string>{"ravelin"});
    EXPECT_EQ(read_file(exe_), read_file(kExecutable));
  }

  std::string updated_lines(const std::string& new_banner) const {
    // substr(8) drops the "ravelin " prefix, leaving version, commit and build time.
    return "Updating from " + asset_url() + "\nUpdated " + exe_.string() +
           "\n  from: " + old_banner_.substr(8) + "\n  to:   " + new_banner + "\n";
  }

  FakeRegistry registry_;
  fs::path dir_;
  fs::path exe_;
  std::string old_banner_;
};

TEST_F(UpdateTest, InstallsTheNewerBuild) {
  auto r = update();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, updated_lines(kNewBanner.substr(8)));
  // The freshness HEAD first, then the asset, then its checksum sidecar, in that order.
  EXPECT_EQ(requests(), (std::vector<std::string>{"HEAD " + std::string(kAssetPath),
                                                  "GET " + std::string(kAssetPath),
                                                  "GET " + std::string(kSidecarPath)}));
  for (const auto& request : registry_.requests()) {
    // No credentials are sent to the registry.
    EXPECT_FALSE(request.header("Authorization"));
  }
  EXPECT_EQ(read_file(exe_), kNewBuild);
  EXPECT_EQ(mode_of(exe_), 0751u);  // the mode of the file it replaced, not 0755
  EXPECT_EQ(names_in(dir_), std::set<std::string>{"ravelin"});
  EXPECT_EQ(banner_of(exe_), kNewBanner);
}

// Only a remote date strictly later than the build time counts as newer; a missing, unparsable or
// failed HEAD still downloads, and --force skips the HEAD.
TEST_F(UpdateTest, FreshnessDecidesWhetherToDownload) {
  struct Case {
    std::string name;
    FakeResponse head;
    std::vector<std::string> extra;
    bool installs;
  };
  const std::string build_time = build_time_of(old_banner_);
  FakeResponse closed = FakeResponse::text(200, "");
  closed.fault = FakeResponse::Fault::kCloseWithoutAnswer;
  const std::vector<Case> cases = {
      {"same date", dated(http_date(build_time)), {}, false},
      {"older", dated(kPast), {}, false},
      {"one second later", dated(http_date(build_time, 1)), {}, true},
      {"no date", FakeResponse::text(200, ""), {}, true},
      {"obsolete date form", dated("Thursday, 01-Jan-99 00:00:00 GMT"), {}, true},
      {"not found", FakeResponse::text(404, ""), {}, true},
      {"no answer", closed, {}, true},
      {"forced", dated(kPast), {"--force"}, true},
  };
  const std::string head = "HEAD " + std::string(kAssetPath);
  const std::string get = "GET " + std::string(kAssetPath);
  const std::string get_sidecar = "GET " + std::string(kSidecarPath);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from the original executable and an empty request log.
    reset_executable();
    registry_.clear_requests();
    registry_.answer_head(c.head);
    // The base is passed without a trailing slash here.
    std::vector<std::string> args = {"version", "update", "--url", registry_.base()};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    ProcessOptions options;
    // Nothing the update logs may reach the user, whatever the filter says.
    options.env = {{"RAVELIN_LOG", "trace"}};
    auto r = run_process(exe_, args, options);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    if (c.installs) {
      EXPECT_EQ(r.out, updated_lines(kNewBanner.substr(8)));
      // With --force no HEAD is sent at all.
      const std::vector<std::string> expected =
          c.extra.empty() ? std::vector<std::string>{head, get, get_sidecar}
                          : std::vector<std::string>{get, get_sidecar};
      EXPECT_EQ(requests(), expected);
      EXPECT_EQ(read_file(exe_), kNewBuild);
    } else {
      // Skipping prints the build time of the running executable and points to --force.
      EXPECT_EQ(r.out, "Updating from " + asset_url() + "\nAlready up to date (built " +
                           build_time + "). Pass `--force` to reinstall anyway.\n");
      EXPECT_EQ(requests(), std::vector<std::string>{head});
      expect_untouched();
    }
    EXPECT_EQ(names_in(dir_), std::set<std::string>{"ravelin"});
  }
}

TEST_F(UpdateTest, DryRunSendsNothingAndWritesNothing) {
  // The dry run wins over --force: no request, no file.
  for (std::vector<std::string> extra :
       {std::vector<std::string>{"--dry-run"}, {"--force", "--dry-run"}}) {
    auto r = update(extra);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "Updating from " + asset_url() +
                         "\n(dry-run) would download and replace the running binary\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(registry_.request_count(), 0u);
    expect_untouched();
  }
}

// Every failure before the swap leaves the directory as it was.
TEST_F(UpdateTest, RefusedDownloadsNeverReachTheDisk) {
  struct Case {
    std::string name;
    FakeResponse asset;
    FakeResponse sidecar;
    std::string error;  // the error text from its second line on
  };
  // A well-formed digest that cannot match: 64 hex f's.
  const std::string wrong(64, 'f');
  FakeResponse cut = FakeResponse::text(200, kNewBuild);
  cut.fault = FakeResponse::Fault::kCutBody;
  // "sidecar without a digest" drops one hex digit so 63 remain, and the error shows only that
  // token; "release cut short" uses kCutBody to end the body early.
  const std::vector<Case> cases = {
      {"sidecar missing", FakeResponse::text(200, kNewBuild), FakeResponse::text(404, "no"),
       "download " + sidecar_url() +
           "\n\nCaused by:\n    HTTP status client error (404 Not "
           "Found) for url (" +
           sidecar_url() + ")\n"},
      {"checksum mismatch", FakeResponse::text(200, kNewBuild),
       FakeResponse::text(200, wrong + "  ravelin-linux-x86_64\n"),
       "checksum mismatch: expected " + wrong + " (from " + sidecar_url() + "), got " +
           digest_of(kNewBuild) +
           ". Refusing to install. Re-run `ravelin version update` later, or fetch the binary "
           "manually.\n"},
      {"sidecar without a digest", FakeResponse::text(200, kNewBuild),
       FakeResponse::text(200, "\n " + digest_of(kNewBuild).substr(1) + "\n"),
       "sidecar at " + sidecar_url() +
           " did not contain a SHA-256 digest: " + digest_of(kNewBuild).substr(1) + "\n"},
      {"release missing", FakeResponse::text(404, ""), FakeResponse::text(200, ""),
       "download " + asset_url() +
           "\n\nCaused by:\n    HTTP status client error (404 Not "
           "Found) for url (" +
           asset_url() + ")\n"},
      {"release cut short", cut, FakeResponse::text(200, digest_of(kNewBuild)),
       "read body from " + asset_url() +
           "\n\nCaused by:\n   0: request or response body error for "
           "url (" +
           asset_url() + ")\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Routes replace those of the previous case; the published build and the HEAD answer stay as
    // SetUp set them.
    registry_.route("GET", std::string(kAssetPath), c.asset);
    registry_.route("GET", std::string(kSidecarPath), c.sidecar);
    auto r = update();
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "Updating from " + asset_url() + "\n");
    // Only the start is compared; the Location section after it varies.
    EXPECT_TRUE(r.err.starts_with("Error: " + c.error)) << r.err;
    EXPECT_NE(r.err.find("\nLocation:\n    "), std::string::npos) << r.err;
    expect_untouched();
  }
}

// Each case installs a build that then fails under --version: an exit code with stderr, one
// without, a signal, blank output, and a file with no interpreter line that cannot be spawned.
TEST_F(UpdateTest, SmokeTestFailsAfterTheSwap) {
  struct Case {
    std::string build;
    std::string cause;
  };
  const std::vector<Case> cases = {
      {"#!/bin/sh\necho 'it broke' >&2\nexit 3\n",
       exe_.string() + " --version exited with exit status: 3: it broke"},
      {"#!/bin/sh\nexit 7\n", exe_.string() + " --version exited with exit status: 7: no stderr"},
      {"#!/bin/sh\nkill -9 $$\n",
       exe_.string() + " --version exited with signal: 9 (SIGKILL): no stderr"},
      {"#!/bin/sh\necho '  '\n",
       exe_.string() + " --version produced no output (expected the version banner)"},
      {"not a program\n", "spawn " + exe_.string() + " --version"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.build);
    reset_executable();
    // The registry publishes a matching checksum, so verification passes and the swap happens.
    registry_.publish(c.build);
    auto r = update();
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "Updating from " + asset_url() + "\n");
    EXPECT_TRUE(r.err.starts_with("Error: swap succeeded but smoke test of the new binary at " +
                                  exe_.string() + " failed\n\nCaused by:\n"))
        << r.err;
    // The cause is searched for anywhere, since it sits under "Caused by:" at some depth.
    EXPECT_NE(r.err.find(c.cause), std::string::npos) << r.err;
    // The new build stays installed; nothing else is left beside it.
    EXPECT_EQ(read_file(exe_), c.build);
    EXPECT_EQ(mode_of(exe_), 0751u);
    EXPECT_EQ(names_in(dir_), std::set<std::string>{"ravelin"});
  }
}

TEST_F(UpdateTest, ReadOnlyDirectoryIsRefusedBeforeAnyRequest) {
  // Permission bits do not stop root: then the executable runs as nobody.
  const bool root = ::geteuid() == 0;
  // Root without setpriv cannot drop privileges, so the test is skipped instead of passing
  // wrongly.
  if (root && !fs::exists("/usr/bin/setpriv")) GTEST_SKIP() << "needs setpriv to drop privileges";
  // Read and search only, for everyone, so the file can be run but not replaced.
  ASSERT_EQ(::chmod(dir_.c_str(), 0555), 0);
  for (std::vector<std::string> extra : {std::vector<std::string>{}, {"--dry-run"}}) {
    std::vector<std::string> args = {"version", "update", "--url", registry_.base()};
    args.insert(args.end(), extra.begin(), extra.end());
    ProcessResult r;
    if (root) {
      // The setpriv options and the executable go in front of the update arguments, so setpriv
      // runs exe_ with them unchanged.
      args.insert(args.begin(), {"--reuid=65534", "--regid=65534", "--clear-groups", exe_});
      r = run_process("/usr/bin/setpriv", args);
    } else {
      r = run_process(exe_, args);
    }
    EXPECT_EQ(r.status, 1);
    // Refused before the "Updating from" line, even for --dry-run, and no request reaches the
    // registry.
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.starts_with("Error: permission denied: cannot write to " + dir_.string() +
                                  ". Re-run with `sudo ravelin version update`, or move the binary "
                                  "to a directory you own (e.g. `~/.local/bin/ravelin`).\n\n"
                                  "Location:\n"))
        << r.err;
    EXPECT_EQ(registry_.request_count(), 0u);
    expect_untouched();
  }
}

// The registry may hand the download to a storage host of its own: the checksum from the
// registry still decides.
TEST_F(UpdateTest, DownloadRedirectedToAnotherHost) {
  FakeHttpServer storage;
  storage.route("GET", "/blobs/1", FakeResponse::text(200, kNewBuild));
  // An absolute URL on a second server, which the registry's 302 points to.
  const std::string elsewhere = "http://localhost:" + std::to_string(storage.port()) + "/blobs/1";
  registry_.route("GET", std::string(kAssetPath), FakeResponse::redirect(302, elsewhere));
  auto r = update();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, updated_lines(kNewBanner.substr(8)));
  ASSERT_EQ(storage.request_count(), 1u);
  // The redirected request carries the storage server's own Host value.
  EXPECT_EQ(storage.requests()[0].header("Host"), "localhost:" + std::to_string(storage.port()));
  EXPECT_EQ(read_file(exe_), kNewBuild);

  // A redirected release that does not match the registry's checksum is refused.
  reset_executable();
  // Same path, tampered body; the sidecar still holds the digest of kNewBuild.
  storage.route("GET", "/blobs/1", FakeResponse::text(200, kNewBuild + "# tampered\n"));
  r = update();
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("Error: checksum mismatch: expected " + digest_of(kNewBuild)))
      << r.err;
  expect_untouched();
}

TEST_F(UpdateTest, BaseUrlChoice) {
  // Trailing slashes go before "/latest/" is appended.
  auto r = update({"--dry-run"});
  // From update(), whose base ends in a slash.
  EXPECT_EQ(r.out.substr(0, r.out.find('\n')), "Updating from " + asset_url());
  // Several trailing slashes collapse the same way.
  r = run_process(exe_, {"version", "update", "--url", registry_.url("/p///"), "--dry-run"});
  EXPECT_EQ(r.out.substr(0, r.out.find('\n')), "Updating from " + asset_url());
  // Surrounding blanks are kept on a URL that is not blank.
  r = run_process(exe_,
                  {"version", "update", "--url", " " + registry_.url("/p") + " ", "--dry-run"});
  // Two spaces after "from": the leading blank stays, and the trailing one sits before /latest/.
  EXPECT_EQ(r.out.substr(0, r.out.find('\n')),
            "Updating from  " + registry_.url("/p") + " /latest/" + std::string(kAsset));
  // A blank URL means the built-in one; the dry run reaches no registry at all.
  r = run_process(exe_, {"version", "update", "--url", " \t", "--dry-run"});
  EXPECT_EQ(r.status, 0);
  // The built-in base is an https URL; only the printed line is checked.
  EXPECT_TRUE(r.out.starts_with("Updating from https://")) << r.out;
  EXPECT_TRUE(r.out.find("/latest/ravelin-linux-x86_64\n") != std::string::npos) << r.out;
}

// `version check` on the test build, whose registry name only the proxy below serves.
TEST(VersionCheckTest, PrintsTheOutcome) {
  // Route keys are absolute URLs, because a request through an HTTP proxy carries the full URL as
  // its target.
  FakeHttpServer proxy;
  const std::string url = kTestRegistry + "/latest/" + std::string(kAsset);
  // The build time of the registry build, not of kExecutable.
  const std::string build_time = build_time_of(banner_of(kRegistryBuild));
  struct Case {
    std::string name;
    FakeResponse head;
    std::string out;
  };
  const std::string same = http_date(build_time);
  const std::string later = http_date(build_time, 1);
  const std::string unknown =
      "Could not determine remote build date from " + url + " (running: " + build_time + ").\n";
  FakeResponse moved = FakeResponse::redirect(301, kTestRegistry + "/latest/moved");
  // The same instant is up to date; a later date, even with a numeric zone, is printed as
  // received; a 404, no date and the two obsolete date forms all give the "could not determine"
  // line with status 0.
  const std::vector<Case> cases = {
      {"same instant", dated(same),
       "Up to date (running: " + build_time + ", remote: " + same + ").\n"},
      {"one second later", dated(later),
       "Newer build available: " + later + " (running: " + build_time +
           ")\nRun `ravelin version update` to install.\n"},
      {"numeric zone kept as sent", dated("Thu, 01 Jan 2099 02:00:00 +0200"),
       "Newer build available: Thu, 01 Jan 2099 02:00:00 +0200 (running: " + build_time +
           ")\nRun `ravelin version update` to install.\n"},
      {"not found", FakeResponse::text(404, ""), unknown},
      {"no date", FakeResponse::text(200, ""), unknown},
      {"rfc 850", dated("Thursday, 01-Jan-99 00:00:00 GMT"), unknown},
      {"asctime", dated("Thu Jan  1 00:00:00 2099"), unknown},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    proxy.clear_requests();
    proxy.route("HEAD", url, c.head);
    ProcessOptions options;
    // RAVELIN_LOG=trace checks that logging still writes nothing to stderr.
    options.env = {{"http_proxy", proxy.base_url()}, {"RAVELIN_LOG", "trace"}};
    auto r = run_process(kRegistryBuild, {"version", "check"}, options);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
    const auto requests = proxy.requests();
    // One HEAD per run, with no retry and no GET.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "HEAD");
    EXPECT_EQ(requests[0].target, url);
  }

  // A redirected HEAD is judged on its final answer.
  proxy.clear_requests();
  proxy.route("HEAD", url, FakeResponse::redirect(302, kTestRegistry + "/latest/moved"));
  proxy.route("HEAD", kTestRegistry + "/latest/moved", dated(later));
  ProcessOptions options;
  options.env = {{"http_proxy", proxy.base_url()}};
  auto r = run_process(kRegistryBuild, {"version", "check"}, options);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("Newer build available: " + later)) << r.out;
  // The original HEAD and the one to the redirect target.
  EXPECT_EQ(proxy.request_count(), 2u);
}

TEST(VersionCheckTest, NoAnswerIsAnError) {
  FakeHttpServer proxy;
  const std::string url = kTestRegistry + "/latest/" + std::string(kAsset);
  FakeResponse closed = FakeResponse::text(200, "");
  closed.fault = FakeResponse::Fault::kCloseWithoutAnswer;
  proxy.route("HEAD", url, closed);
  ProcessOptions options;
  options.env = {{"http_proxy", proxy.base_url()}};
  // Unlike an unusable answer, a connection closed with no answer at all fails the command with
  // status 1.
  auto r = run_process(kRegistryBuild, {"version", "check"}, options);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.err.starts_with("Error: HEAD " + url +
                                "\n\nCaused by:\n   0: error sending "
                                "request for url (" +
                                url + ")\n"))
      << r.err;
}

}  // namespace
}  // namespace ravelin::testing
