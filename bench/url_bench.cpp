// ravelin's URL parser on the benchmark corpus written by url_corpus.mjs: parse (with the
// base, itself parsed each time as Node does) and take href, repeated until the time budget
// is spent. Prints "<urls per second>"; with --dump, the hrefs as a JSON array instead.
// Usage: url_bench <corpus.json> [--dump]

#include <boost/json.hpp>
#include <chrono>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "base/json_text.hpp"
#include "url/url.hpp"

namespace {

constexpr std::chrono::milliseconds kBudget{2000};
constexpr int kWarmUpPasses = 3;

using Corpus = std::vector<std::pair<std::string, std::optional<std::string>>>;

Corpus load(const char* path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  Corpus corpus;
  const boost::json::value document = boost::json::parse(text.str());
  for (const boost::json::value& entry : document.as_array()) {
    const boost::json::array& pair = entry.as_array();
    std::optional<std::string> base;
    if (!pair[1].is_null()) base = std::string(pair[1].as_string());
    corpus.emplace_back(std::string(pair[0].as_string()), std::move(base));
  }
  return corpus;
}

std::expected<url::Url, url::ParseError> parse_entry(const std::string& input,
                                                     const std::optional<std::string>& base) {
  if (!base) return url::Url::parse(input);
  std::expected<url::Url, url::ParseError> parsed_base = url::Url::parse(*base);
  if (!parsed_base) return parsed_base;
  return url::Url::parse(input, &*parsed_base);
}

std::size_t pass(const Corpus& corpus) {
  std::size_t bytes = 0;
  for (const auto& [input, base] : corpus) {
    std::expected<url::Url, url::ParseError> u = parse_entry(input, base);
    bytes += u ? u->href().size() : 1;
  }
  return bytes;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: url_bench <corpus.json> [--dump]\n";
    return 2;
  }
  const Corpus corpus = load(argv[1]);
  if (argc > 2 && std::string_view(argv[2]) == "--dump") {
    std::string out = "[";
    for (const auto& [input, base] : corpus) {
      if (out.size() > 1) out += ',';
      std::expected<url::Url, url::ParseError> u = parse_entry(input, base);
      if (u) {
        base::json_text::append_string(out, u->href());
      } else {
        out += "null";
      }
    }
    out += ']';
    std::cout << out;
    return 0;
  }
  std::size_t checksum = 0;
  for (int i = 0; i < kWarmUpPasses; ++i) checksum += pass(corpus);
  std::size_t urls = 0;
  const auto start = std::chrono::steady_clock::now();
  std::chrono::duration<double> elapsed{};
  while (elapsed < kBudget) {
    checksum += pass(corpus);
    urls += corpus.size();
    elapsed = std::chrono::steady_clock::now() - start;
  }
  // Using the checksum keeps the work from being optimised away.
  if (checksum == 0) std::cerr << "empty corpus\n";
  std::cout << static_cast<long long>(static_cast<double>(urls) / elapsed.count()) << "\n";
  return 0;
}
