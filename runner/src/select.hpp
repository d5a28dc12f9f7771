// Selection and order of the tests of a table: filters, skip filters, the
// expected-abort exclusion, the ignored marks, and the seeded shuffle.
#pragma once

#include <cstdint>
#include <vector>

#include "options.hpp"
#include "vorl/runner/runner.hpp"

namespace vorl::runner {

// The selected tests in table order, with their ignored marks adjusted for
// --ignored / --include-ignored.
std::vector<TestDescAndFn> filter_tests(const TestOpts& opts, TestTable tests);

// Permutes `tests` by `seed`: the same seed and the same names always give
// the same order.
void shuffle_tests(std::uint64_t seed, std::vector<TestDescAndFn>& tests);

// The seed for --shuffle without a given seed: the wall-clock time in
// nanoseconds since the epoch, truncated to 64 bits.
std::uint64_t seed_from_clock();

}  // namespace vorl::runner
