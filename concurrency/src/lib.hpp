// ostrel_concurrency's model-checked tests and the table handed to the runner.
#pragma once

#include "vorl/runner/runner.hpp"

namespace vorl_tests {

void same_key_interns_exactly_once();
void distinct_keys_are_independent();
void atomic_ids_are_unique();

// The three tests, in name order.
vorl::runner::TestTable tests();

}  // namespace vorl_tests
