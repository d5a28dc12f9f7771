// The shuffle's generator: its state starts at the seed and is replaced at
// each step by hash(state, hash(names)), the hash being 64-bit FNV-1a over
// the little-endian bytes. Fixed, so an order printed as a seed can be
// repeated on any later run of the same executable.
#include "select.hpp"

#include <algorithm>
#include <chrono>
#include <string_view>
#include <utility>

namespace vorl::runner {
namespace {

constexpr std::uint64_t kFnvOffset = 0xcbf29ce484222325ULL;
constexpr std::uint64_t kFnvPrime = 0x100000001b3ULL;

std::uint64_t fnv_bytes(std::uint64_t hash, std::string_view bytes) {
  for (unsigned char c : bytes) {
    hash ^= c;
    hash *= kFnvPrime;
  }
  return hash;
}

std::uint64_t fnv_u64(std::uint64_t hash, std::uint64_t value) {
  for (int i = 0; i < 8; ++i) {
    hash ^= (value >> (8 * i)) & 0xFF;
    hash *= kFnvPrime;
  }
  return hash;
}

// Each name is preceded by its length, so ["ab", "c"] and ["a", "bc"] differ.
std::uint64_t hash_names(const std::vector<TestDescAndFn>& tests) {
  std::uint64_t hash = fnv_u64(kFnvOffset, tests.size());
  for (const auto& test : tests) {
    hash = fnv_u64(hash, test.desc.name.size());
    hash = fnv_bytes(hash, test.desc.name);
  }
  return hash;
}

bool matches(const TestOpts& opts, std::string_view name, std::string_view filter) {
  return opts.filter_exact ? name == filter : name.find(filter) != std::string_view::npos;
}

bool matches_any(const TestOpts& opts, std::string_view name, const std::vector<std::string>& filters) {
  return std::any_of(filters.begin(), filters.end(), [&](const std::string& f) { return matches(opts, name, f); });
}

}  // namespace

std::vector<TestDescAndFn> filter_tests(const TestOpts& opts, TestTable tests) {
  std::vector<TestDescAndFn> kept;
  for (const TestDescAndFn* test : tests) {
    if (test == nullptr) continue;
    const std::string_view name = test->desc.name;
    if (!opts.filters.empty() && !matches_any(opts, name, opts.filters)) continue;
    if (matches_any(opts, name, opts.skip)) continue;
    if (opts.exclude_should_panic && !std::holds_alternative<should_panic::No>(test->desc.should_panic)) continue;
    if (opts.run_ignored == RunIgnored::Only && !test->desc.ignore) continue;
    kept.push_back(*test);
    if (opts.run_ignored != RunIgnored::No) kept.back().desc.ignore = false;
  }
  return kept;
}

void shuffle_tests(std::uint64_t seed, std::vector<TestDescAndFn>& tests) {
  const std::uint64_t names = hash_names(tests);
  std::uint64_t state = seed;
  const std::size_t n = tests.size();
  for (std::size_t i = 0; i < n; ++i) {
    state = fnv_u64(fnv_u64(kFnvOffset, state), names);
    const std::size_t j = i + static_cast<std::size_t>(state % (n - i));
    std::swap(tests[i], tests[j]);
  }
}

std::uint64_t seed_from_clock() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count());
}

}  // namespace vorl::runner
