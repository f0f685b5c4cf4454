// Small helpers shared by this library's tests: temporary directories, whole-file text,
// environment variables set for one scope, parsed URLs.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>

#include "url/url.hpp"

namespace tkl::test {

// Makes a fresh directory under the system temporary directory, named from two random numbers, and
// deletes it with all its contents when the object is destroyed.
class TempDir {
 public:
  TempDir() {
    std::random_device random;
    path_ = std::filesystem::temp_directory_path() /
            ("ravelin-creds-" + std::to_string(random()) + std::to_string(random()));
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ignored;
    // The error_code overload never throws, so a removal that fails cannot escape the destructor;
    // the failure is dropped.
    std::filesystem::remove_all(path_, ignored);
  }
  // Copying is deleted so that only one object ever removes the directory.
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Binary mode returns the file's bytes unchanged; a file that cannot be opened records a non-fatal
// test failure naming it, and the test goes on.
inline std::string read_text(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  EXPECT_TRUE(in) << file;
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Missing parent directories are created first and any old content is truncated.
inline void write_text(const std::filesystem::path& file, std::string_view text) {
  std::filesystem::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << text;
  // A fatal assertion here returns only from this helper, not from the calling test.
  ASSERT_TRUE(out) << file;
}

// On a parse failure this records a failure and falls back to parsing a fixed URL, so the caller
// still gets a Url to work with.
inline url::Url url_of(std::string_view text) {
  auto parsed = url::Url::parse(text);
  EXPECT_TRUE(parsed) << text;
  return parsed ? *parsed : *url::Url::parse("http://invalid.test/");
}

// Sets (or, with nullopt, unsets) a variable until the end of the scope.
class ScopedEnv {
 public:
  // The old value is copied before the variable changes, so the destructor can put it back; the 1
  // lets setenv overwrite an existing value.
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  // A variable that did not exist before is unset again rather than left empty.
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  // Only the pointer is kept, so the caller's name string must outlive this object.
  const char* name_;
  std::optional<std::string> old_;
};

}  // namespace tkl::test
