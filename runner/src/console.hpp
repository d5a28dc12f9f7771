// Listing and running on a console: picks the reporter, the colours and the
// log file, counts results and drives the reporter from the run loop's events.
#pragma once

#include "options.hpp"
#include "vorl/runner/runner.hpp"

namespace vorl::runner {

// Writes the listing of the selected tests. Throws IoError.
void list_tests_console(const TestOpts& opts, TestTable tests, const Host& host);

// Runs the selected tests and reports them; returns whether nothing failed.
// Throws IoError when the report or log cannot be written and RunnerAbort
// for a bad environment value or a thread that cannot be started.
bool run_tests_console(const TestOpts& opts, TestTable tests, const Host& host);

}  // namespace vorl::runner
