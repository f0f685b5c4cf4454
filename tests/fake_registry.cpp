#include "fake_registry.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <utility>

#include "base/sha256.hpp"

namespace ravelin::testing {

using test_support::FakeResponse;

void FakeRegistry::publish(const std::string& build, std::optional<std::string> sidecar) {
  route("GET", std::string(kAssetPath), FakeResponse::text(200, build));
  route("GET", std::string(kSidecarPath),
        FakeResponse::text(200, sidecar ? std::move(*sidecar) : sha256_line(build)));
}

void FakeRegistry::answer_head(FakeResponse head) {
  route("HEAD", std::string(kAssetPath), std::move(head));
}

FakeResponse dated(std::string_view last_modified) {
  FakeResponse response = FakeResponse::text(200, "");
  response.headers = {{"Last-Modified", std::string(last_modified)}};
  return response;
}

std::string sha256_line(std::string_view build) {
  return base::to_hex(base::sha256(build)) + "  " + std::string(kAsset) + "\n";
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in) << path;
  // One read: the executables compared here are tens of MiB.
  std::string text(std::filesystem::file_size(path), '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  return text;
}

std::set<std::string> names_in(const std::filesystem::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    names.insert(entry.path().filename());
  }
  return names;
}

mode_t mode_of(const std::filesystem::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

}  // namespace ravelin::testing
