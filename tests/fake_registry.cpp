/*
 * Serves the fake registry's published answers and gates, and holds the file helpers the update
 * tests judge with. The constructor's handler looks up a GET target in the shared table under its
 * mutex and copies out the answer and any gate. Only then does it wait at the gate, so publish,
 * hold and open can still run while a serving thread is parked. Gate uses one condition variable
 * both ways: pass wakes tests counting arrivals, and open wakes the threads in pass.
 */
#include "fake_registry.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <utility>

#include "base/sha256.hpp"

namespace ravelin::testing {

using test_support::FakeResponse;

bool Gate::wait_for_arrivals(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  // The predicate is rechecked after every notify, so spurious wakeups and an arrival total still
  // below count keep the caller waiting.
  return changed_.wait_for(lock, timeout, [&] { return arrivals_ >= count; });
}

void Gate::open() {
  std::lock_guard lock(mutex_);
  open_ = true;
  changed_.notify_all();
}

void Gate::pass() {
  std::unique_lock lock(mutex_);
  ++arrivals_;
  changed_.notify_all();
  // The arrival is counted and announced before this thread sleeps, so a test in wait_for_arrivals
  // sees it at once.
  changed_.wait(lock, [&] { return open_; });
}

namespace {
test_support::FakeHttpServerOptions with_threads(int threads) {
  test_support::FakeHttpServerOptions options;
  options.threads = threads;
  return options;
}
}  // namespace

FakeRegistry::FakeRegistry(int threads) : FakeHttpServer(Handler{}, with_threads(threads)) {
  // Captures the shared table rather than this, so the handler stays valid if the server runs it
  // while the registry is being destroyed.
  set_handler([published = published_](const test_support::RecordedRequest& request) {
    std::shared_ptr<Gate> gate;
    FakeResponse answer = FakeResponse::text(404, "no route");
    {
      std::lock_guard lock(published->mutex);
      auto found = published->answers.find(request.target);
      // Any method but GET, and any target never published, gets the 404 "no route" answer built
      // above.
      if (request.method != "GET" || found == published->answers.end()) return answer;
      answer = found->second;
      if (auto held = published->gates.find(request.target); held != published->gates.end()) {
        gate = held->second;
      }
    }
    // Waits after the lock is released, because publish, hold and the destructor's opening of
    // gates need that lock.
    if (gate) gate->pass();
    return answer;
  });
}

FakeRegistry::~FakeRegistry() {
  std::lock_guard lock(published_->mutex);
  for (auto& [target, gate] : published_->gates) gate->open();
}

void FakeRegistry::publish(const std::string& build, std::optional<std::string> sidecar) {
  std::lock_guard lock(published_->mutex);
  published_->answers[std::string(kAssetPath)] = FakeResponse::text(200, build);
  published_->answers[std::string(kSidecarPath)] =
      FakeResponse::text(200, sidecar ? std::move(*sidecar) : sha256_line(build));
}

std::shared_ptr<Gate> FakeRegistry::hold(std::string_view target) {
  std::lock_guard lock(published_->mutex);
  auto& gate = published_->gates[std::string(target)];
  gate = std::make_shared<Gate>();
  return gate;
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
  // Keeps only the permission, setuid, setgid and sticky bits, so a result compares directly with
  // a value such as 0755.
  return st.st_mode & 07777;
}

}  // namespace ravelin::testing
