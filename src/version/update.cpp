#include "version/update.hpp"

#include <filesystem>
#include <optional>
#include <utility>

#include "base/blocking.hpp"
#include "base/log.hpp"
#include "version/build_info.hpp"
#include "version/freshness.hpp"
#include "version/install.hpp"
#include "version/output.hpp"
#include "version/registry.hpp"
#include "version/release.hpp"
#include "version/sidecar.hpp"
#include "version/smoke.hpp"
#include "version/text.hpp"

namespace ravelin::version::update {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kProgramPrefix = "ravelin ";

std::string joined(const base::Report& report) {
  std::string text = report.message();
  for (const auto& cause : report.causes()) text += ": " + cause;
  return text;
}

// The failure of a registry request that got no complete answer: unreadable bodies read
// "read body from {url}", everything else "{method} {url}".
base::Report request_failure(const http::Error& error, std::string_view method,
                             std::string_view request_url) {
  const std::string url = shown_url(request_url);
  if (error.kind == http::ErrorKind::kBody) return client_failure(error, "read body from " + url);
  return client_failure(error, std::string(method) + " " + url);
}

struct Located {
  fs::path exe;
  fs::path dir;
};

base::Result<Located> locate_and_probe() {
  auto exe = install::current_executable();
  if (!exe) return std::unexpected(std::move(exe.error()));
  fs::path dir = exe->parent_path();
  if (dir.empty()) return base::fail("current binary " + exe->string() + " has no parent dir");
  if (auto writable = install::check_writable(dir); !writable) {
    return std::unexpected(std::move(writable.error()));
  }
  return Located{std::move(*exe), std::move(dir)};
}

// Steps that touch the disk, in order; the staged file never outlives them.
base::Result<void> stage_and_swap(const fs::path& exe, const fs::path& staged,
                                  std::string_view download) {
  if (auto written = install::write_staged(staged, download); !written) return written;
  // The copy put in place is made from the verified download, not read back from the staged
  // file: another update beside this one truncates and rewrites that same path, and a copy read
  // from it meanwhile would be a torn executable.
  auto running = install::current_executable();
  base::Result<void> swapped =
      running ? install::replace_executable(download, *running)
              : base::Result<void>(std::unexpected(std::move(running.error())));
  std::error_code ignored;
  fs::remove(staged, ignored);
  return base::with_context(std::move(swapped),
                            "swap " + staged.string() + " into place at " + exe.string());
}

}  // namespace

std::string choose_base(const std::optional<std::string>& url, std::string_view built_in) {
  if (url && !trim_white_space(*url).empty()) return *url;
  return std::string(built_in);
}

std::string_view strip_trailing_slashes(std::string_view base) {
  while (base.ends_with('/')) base.remove_suffix(1);
  return base;
}

boost::asio::awaitable<base::Result<std::string>> download_release(std::string url) {
  auto answer = co_await send_to_registry("GET", url, kMaxReleaseBytes);
  if (!answer) co_return std::unexpected(request_failure(answer.error(), "GET", url));
  if (answer->status >= 400 && answer->status <= 599) {
    const std::string shown = shown_url(url);
    co_return std::unexpected(
        base::Report(status_error_text(answer->status, shown)).context("download " + shown));
  }
  co_return std::move(answer->body);
}

boost::asio::awaitable<base::Result<void>> verify_checksum(std::string url,
                                                           std::string_view download) {
  auto answer = co_await send_to_registry("GET", url + ".sha256");
  const std::string sidecar = shown_url(url + ".sha256");
  if (!answer) co_return std::unexpected(request_failure(answer.error(), "GET", url + ".sha256"));
  if (answer->status < 200 || answer->status > 299) {
    co_return std::unexpected(
        base::Report(status_error_text(answer->status, sidecar)).context("download " + sidecar));
  }
  std::optional<std::string> charset;
  if (auto type = answer->header("Content-Type")) charset = charset_of(*type);
  const std::string text = decode_body(answer->body, charset);

  auto expected = parse_sha256_sidecar(text);
  if (!expected) {
    co_return base::fail("sidecar at " + sidecar + " did not contain a SHA-256 digest: " +
                         std::string(trim_white_space(text)));
  }
  const std::string actual = sha256_hex(download);
  if (actual != *expected) {
    co_return base::fail("checksum mismatch: expected " + *expected + " (from " + sidecar +
                         "), got " + actual +
                         ". Refusing to install. Re-run `ravelin version update` later, or fetch "
                         "the binary manually.");
  }
  base::log::debug(kLogTarget, "checksum verified: " + *expected);
  co_return base::Result<void>{};
}

boost::asio::awaitable<base::Result<void>> run(cli::UpdateArgs args) {
  const std::string chosen = choose_base(args.url, build::UPDATE_BASE_URL);
  auto asset = resolve_release_asset(RELEASE_ASSET, shown_url(chosen));
  if (!asset) co_return std::unexpected(std::move(asset.error()));
  const std::string url = asset_url(strip_trailing_slashes(chosen), *asset);

  auto located = co_await base::run_blocking(locate_and_probe);
  if (!located) co_return std::unexpected(std::move(located.error()));
  const fs::path& exe = located->exe;

  // Texts show the URL without its password; requests carry it as given.
  const std::string shown = shown_url(url);
  if (auto printed = print_line("Updating from " + shown); !printed) co_return printed;
  if (args.dry_run) {
    co_return print_line("(dry-run) would download and replace the running binary");
  }

  if (!args.force) {
    auto freshness = co_await fetch_remote_freshness(url);
    if (!freshness) {
      base::log::debug(kLogTarget, "freshness check failed, continuing with download: " +
                                       joined(freshness.error()));
    } else if (freshness->remote && !freshness->newer) {
      co_return print_line("Already up to date (built " + std::string(build::BUILD_TIME) +
                           "). Pass `--force` to reinstall anyway.");
    }
  }

  // The whole release stays in memory until its checksum is settled: a download that does not
  // match never reaches the disk.
  auto fetched = co_await download_release(url);
  if (!fetched) co_return std::unexpected(std::move(fetched.error()));
  const std::string download = std::move(*fetched);
  if (auto verified = co_await verify_checksum(url, download); !verified) co_return verified;

  const fs::path staged = install::staged_path(exe);
  auto swapped = co_await base::run_blocking(
      [&exe, &staged, &download] { return stage_and_swap(exe, staged, download); });
  if (!swapped) co_return swapped;

  auto banner = co_await verify_installed_binary(exe);
  if (!banner) {
    co_return std::unexpected(std::move(banner.error())
                                  .context("swap succeeded but smoke test of the new binary at " +
                                           exe.string() + " failed"));
  }
  std::string_view new_banner = *banner;
  if (new_banner.starts_with(kProgramPrefix)) new_banner.remove_prefix(kProgramPrefix.size());
  if (auto printed = print_line("Updated " + exe.string()); !printed) co_return printed;
  if (auto printed = print_line("  from: " + std::string(build::VERSION_BANNER)); !printed) {
    co_return printed;
  }
  co_return print_line("  to:   " + std::string(new_banner));
}

}  // namespace ravelin::version::update
