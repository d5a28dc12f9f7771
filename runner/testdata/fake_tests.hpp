// A table of small made-up tests that exercise every kind of result: used by
// the runner's golden and process tests and by the runner_fake_tests program.
#pragma once

#include "vorl/runner/runner.hpp"

namespace vorl::runner::fake {

// The whole table, in name order.
TestTable fake_table();

}  // namespace vorl::runner::fake
