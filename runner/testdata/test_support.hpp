// Helpers for the runner's tests: running the runner in-process on a made-up
// command line and environment, running a program and collecting its output,
// and masking durations so reports can be compared with golden files.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "vorl/runner/runner.hpp"

namespace vorl::runner::testing {

struct Captured {
  int status = -1;
  std::string out;
  std::string err;
};

using Env = std::map<std::string, std::string>;

// test_main_with on `args` (the program name is added in front) with only
// `env` set. `threads` is the machine's processor count it reports.
Captured run_in_process(TestTable tests, const std::vector<std::string>& args, const Env& env = {},
                        std::size_t threads = 1);

// Runs `program` with `args`, the current environment plus `env`, standard
// output to `stdout_path` when given (else captured). Status is the exit
// status, or 128 + signal.
Captured run_program(const std::string& program, const std::vector<std::string>& args, const Env& env = {},
                     const std::string& stdout_path = "");

// Replaces every duration in a report by X's: "finished in X.XXs",
// "<X.XXXs>", "\"exec_time\": X", "time=\"X\"".
std::string mask_times(const std::string& report);

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& contents);

// A fresh directory under the system's temporary directory.
std::string temp_dir();

}  // namespace vorl::runner::testing
