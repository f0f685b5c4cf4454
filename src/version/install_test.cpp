/*
 * Tests for the install helpers against real files in a throwaway directory. The name builders are
 * checked against fixed tables. check_writable, write_staged and replace_executable run on disk
 * and are judged by file contents, permission bits and the exact set of names left behind. Cases
 * that need lower privileges or a file-size limit run in a forked child, which reports back by
 * exit status or through a pipe, so the test process keeps its own limits.
 */
#include "version/install.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace ravelin::version::install {
namespace {

namespace fs = std::filesystem;

// A fresh directory, removed with everything in it.
class TempDir {
 public:
  // mkdtemp replaces the six X characters and creates a uniquely named directory; a failure throws
  // so the test aborts.
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "ravelin-install-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    // Owner permissions are restored first, because one test makes the directory read-only and
    // remove_all could not delete its entries otherwise. Errors are ignored here.
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ignored);
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename());
  return names;
}

void write_file(const fs::path& path, const std::string& text, mode_t mode) {
  // The stream is a temporary that closes at the end of this statement, so the text is on disk
  // before chmod runs.
  std::ofstream(path, std::ios::binary) << text;
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

mode_t mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return st.st_mode & 07777;
}

TEST(InstallTest, StagedPathReplacesTheExtension) {
  // The last extension is swapped, a leading-dot name counts as having none, and dots in directory
  // names are ignored.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/usr/local/bin/ravelin", "/usr/local/bin/ravelin.new"},
      {"/opt/ravelin.bin", "/opt/ravelin.new"},
      {"/opt/ravelin.tar.gz", "/opt/ravelin.tar.new"},
      {"/opt/.ravelin", "/opt/.ravelin.new"},
      {"/a.b/ravelin", "/a.b/ravelin.new"},
      {"ravelin.bin", "ravelin.new"},
  };
  for (const auto& [exe, staged] : cases) EXPECT_EQ(staged_path(exe), fs::path(staged)) << exe;
}

TEST(InstallTest, TemporaryAndProbeNames) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/usr/local/bin/ravelin", ".ravelin.__temp__Ab3xYz"},
      {"/opt/ravelin.bin", ".ravelin.__temp__Ab3xYz"},
      {"/opt/.ravelin", "..ravelin.__temp__Ab3xYz"},
      {"/opt/r\xe9velin", ".__temp__Ab3xYz"},  // not UTF-8
      {"/opt/r\u00e9velin.x", ".r\u00e9velin.__temp__Ab3xYz"},
  };
  for (const auto& [exe, name] : cases) EXPECT_EQ(temporary_name(exe, "Ab3xYz"), name) << exe;

  const std::regex suffix("[A-Za-z0-9]{6}");
  std::set<std::string> drawn;
  for (int i = 0; i < 50; ++i) {
    const std::string s = random_suffix();
    EXPECT_TRUE(std::regex_match(s, suffix)) << s;
    drawn.insert(s);
  }
  // Fifty draws from 62^6 possible suffixes should almost never repeat; allowing a few repeats
  // keeps the check from flaking.
  EXPECT_GT(drawn.size(), 45u);

  EXPECT_EQ(probe_name(4242, 1781234567890123456),
            ".ravelin-update-probe-4242-1781234567890123456");
  EXPECT_EQ(probe_name(1, 0), ".ravelin-update-probe-1-0");
}

TEST(InstallTest, CheckWritableLeavesNothingBehind) {
  TempDir dir;
  ASSERT_TRUE(check_writable(dir.path()));
  EXPECT_TRUE(names_in(dir.path()).empty());

  // A missing directory is not a permission problem, so the OS error becomes the cause under a
  // probe context.
  auto missing = check_writable(dir.path() / "absent");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "probe write access for " + (dir.path() / "absent").string());
  EXPECT_EQ(missing.error().causes(),
            std::vector<std::string>{"No such file or directory (os error 2)"});
}

// Permission bits do not stop root: the probe then runs in a child without privileges.
TEST(InstallTest, CheckWritableRefusedForLackOfPermission) {
  TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0555), 0);
  int channel[2];
  ASSERT_EQ(::pipe(channel), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Root ignores permission bits, so a root child first switches to group and user 65534, and
    // exits with 3 if it cannot.
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(3);
    auto result = check_writable(dir.path());
    const std::string text =
        result ? "ok"
               : result.error().message() + "|" + std::to_string(result.error().causes().size());
    (void)!::write(channel[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(channel[1]);
  std::string text;
  char buffer[512];
  // The parent closed its write end, so read returns 0 once the child exits and the text is
  // complete.
  for (ssize_t got; (got = ::read(channel[0], buffer, sizeof buffer)) > 0;)
    text.append(buffer, got);
  ::close(channel[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // The suffix |0 is the cause count: a permission refusal carries no OS cause.
  EXPECT_EQ(text, "permission denied: cannot write to " + dir.path().string() +
                      ". Re-run with `sudo ravelin version update`, or move the binary to a "
                      "directory you own (e.g. `~/.local/bin/ravelin`).|0");
  EXPECT_TRUE(names_in(dir.path()).empty());
}

TEST(InstallTest, WriteStagedCreatesOrTruncatesWithMode755) {
  TempDir dir;
  const fs::path staged = dir.path() / "ravelin.new";
  // A plain create under umask 077 would lose the group and other bits, so 0755 afterwards shows
  // that fchmod is not narrowed.
  const mode_t old_mask = ::umask(077);
  ASSERT_TRUE(write_staged(staged, std::string(100000, 'x')));
  // This second, shorter write checks O_TRUNC: nothing of the first 100000 bytes survives.
  ASSERT_TRUE(write_staged(staged, "short"));
  ::umask(old_mask);
  EXPECT_EQ(read_file(staged), "short");
  EXPECT_EQ(mode_of(staged), 0755u);

  // A link planted at the staged name is refused, and the file it names stays untouched.
  const fs::path victim = dir.path() / "victim";
  write_file(victim, "keep", 0644);
  const fs::path planted = dir.path() / "other.new";
  fs::create_symlink(victim, planted);
  // O_NOFOLLOW makes the open fail on the link. The write never reaches victim, and the link is
  // not unlinked.
  auto refused = write_staged(planted, "evil");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "write " + planted.string());
  EXPECT_EQ(read_file(victim), "keep");
  EXPECT_TRUE(fs::is_symlink(planted));
}

TEST(InstallTest, ReplaceKeepsTheOldModeAndLeavesNoTemporary) {
  TempDir dir;
  const fs::path exe = dir.path() / "ravelin";
  const fs::path staged = dir.path() / "ravelin.new";
  write_file(exe, "old", 0750);
  write_file(staged, "staged", 0755);
  // The new file is expected to carry the old 0750 bits, not the 0755 of the staged file.
  ASSERT_TRUE(replace_executable("new build", exe));
  EXPECT_EQ(read_file(exe), "new build");
  EXPECT_EQ(mode_of(exe), 0750u);
  // The staged file is neither read nor touched.
  EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"ravelin", "ravelin.new"}));
  EXPECT_EQ(read_file(staged), "staged");
}

TEST(InstallTest, ReplaceFollowsOneSymbolicLink) {
  TempDir dir;
  fs::create_directory(dir.path() / "real");
  const fs::path target = dir.path() / "real" / "ravelin-0.1";
  write_file(target, "old", 0700);
  const fs::path link = dir.path() / "ravelin";
  // The link stays a link and only the file it names is replaced. The temporary is created and
  // renamed inside real/.
  fs::create_symlink("real/ravelin-0.1", link);  // relative to the link's directory
  ASSERT_TRUE(replace_executable("new build", link));
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(read_file(target), "new build");
  EXPECT_EQ(mode_of(target), 0700u);
  EXPECT_EQ(names_in(dir.path() / "real"), std::set<std::string>{"ravelin-0.1"});
}

TEST(InstallTest, ReplaceFailuresLeaveNoTemporary) {
  TempDir dir;
  const fs::path exe = dir.path() / "ravelin";
  write_file(exe, "old", 0755);
  // Filling the copy fails after the temporary was created: in a child whose files may not
  // grow past one byte.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    // Ignoring SIGXFSZ turns an oversize write into an EFBIG error instead of killing the child. A
    // one-byte limit lets the temporary be created but not filled.
    const rlimit one_byte{1, 1};
    if (::setrlimit(RLIMIT_FSIZE, &one_byte) != 0) ::_exit(3);
    auto result = replace_executable("new build", exe);
    ::_exit(!result && result.error().message() == "File too large (os error 27)" ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(read_file(exe), "old");
  EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"ravelin"});

  // The rename fails: the executable's place is a directory.
  const fs::path occupied = dir.path() / "bin";
  fs::create_directory(occupied);
  // The stat and the temporary's creation succeed here; only the rename onto a directory fails,
  // and the temporary must be gone afterwards.
  auto failed = replace_executable("new", occupied);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "Is a directory (os error 21)");
  EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"bin", "ravelin"}));
}

}  // namespace
}  // namespace ravelin::version::install
