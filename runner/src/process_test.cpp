// The real process entry, through the runner_fake_tests program: exit
// statuses, the program name from the process's own arguments, write errors
// on a full device, and shuffle orders that repeat across runs.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.hpp"

namespace vorl::runner {
namespace {

using testing::Captured;

// The tests start the RUNNER_FAKE_TESTS program as a child process and compare its exit status and
// its output with expected text. Most go through fake, which passes arguments, environment and an
// optional output path to testing::run_program; fake_into_closed_pipe spawns the child itself, to
// give it a standard output without a reader. The shuffle test takes the seed printed by one run,
// feeds it to two later runs and compares the orders that order_of extracts.
Captured fake(const std::vector<std::string>& args, const testing::Env& env = {}, const std::string& out_path = "") {
  return testing::run_program(RUNNER_FAKE_TESTS, args, env, out_path);
}

TEST(RunnerProcess, ExitStatus) {
  const Captured all = fake({});
  EXPECT_EQ(all.status, 101);
  EXPECT_TRUE(all.out.starts_with("\nrunning 11 tests\n")) << all.out;
  // The counts must add up to the 11 tests announced above: 4 + 6 + 1. The fragment stops before
  // the run time, which varies.
  EXPECT_NE(all.out.find("\ntest result: FAILED. 4 passed; 6 failed; 1 ignored; 0 measured; 0 filtered out; "),
            std::string::npos);

  const Captured passing = fake({"passes", "--test-threads", "2"});
  EXPECT_EQ(passing.status, 0) << passing.err;
  EXPECT_EQ(passing.err, "");

  const Captured listed = fake({"--list"});
  EXPECT_EQ(listed.status, 0);
  EXPECT_TRUE(listed.out.ends_with("\n11 tests, 0 benchmarks\n"));
}

// Runs the fake program with its standard output a pipe that nobody reads
// (and SIGPIPE at its default action, whatever this process inherited).
Captured fake_into_closed_pipe(const std::vector<std::string>& args) {
  int out[2];
  int err[2];
  // The originals close on exec, but the copies made by adddup2 do not inherit that flag, so of
  // these pipes the child keeps just its descriptors 1 and 2.
  EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
  EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
  ::close(out[0]);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t pipe_signal;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  // At its default action SIGPIPE would kill the child, which shows up below as 128 + 13 = 141.
  // The 101 that the caller expects therefore means that the program copes with the signal itself.
  posix_spawnattr_setsigdefault(&attr, &pipe_signal);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
  std::vector<std::string> argv_store = {RUNNER_FAKE_TESTS};
  argv_store.insert(argv_store.end(), args.begin(), args.end());
  // These pointers lead into the strings of argv_store, which must not grow or change until the
  // spawn is done. The null pointer ends the list.
  std::vector<char*> argv;
  for (auto& a : argv_store) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, RUNNER_FAKE_TESTS, &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(out[1]);
  ::close(err[1]);
  Captured result;
  char chunk[4096];
  // The read returns 0 only when no write end is left open, so the parent's own err[1] has to be
  // closed before this loop or it would never end. Reading comes before waitpid because a child
  // blocked on a full pipe would never exit.
  ssize_t n = 0;
  while ((n = ::read(err[0], chunk, sizeof chunk)) > 0) result.err.append(chunk, static_cast<std::size_t>(n));
  ::close(err[0]);
  EXPECT_EQ(spawned, 0);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A death by signal is reported as 128 plus the signal number, as shells do.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

TEST(RunnerProcess, AClosedStandardOutputIsAnIoError) {
  // Listing and running are separate paths with their own wording in the message, so both are
  // tried.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"--list"}, std::vector<std::string>{"passes"}}) {
    SCOPED_TRACE(args.front());
    const Captured run = fake_into_closed_pipe(args);
    EXPECT_EQ(run.status, 101);
    const std::string doing = args.front() == "--list" ? "listing" : "running";
    EXPECT_EQ(run.err, "error: io error when " + doing + " tests: Broken pipe (os error 32)\n");
  }
}

TEST(RunnerProcess, HelpNamesTheProgramFromItsArguments) {
  const Captured help = fake({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_TRUE(help.out.starts_with("Usage: " + std::string(RUNNER_FAKE_TESTS) + " [OPTIONS] [FILTERS...]\n"))
      << help.out.substr(0, 200);
}

TEST(RunnerProcess, ErrorsGoToStandardError) {
  const Captured zero = fake({"--test-threads", "0"});
  EXPECT_EQ(zero.status, 101);
  EXPECT_EQ(zero.out, "");
  EXPECT_EQ(zero.err, "error: argument for --test-threads must not be 0\n");

  const Captured env = fake({}, {{"VORL_TEST_THREADS", "-3"}});
  EXPECT_EQ(env.status, 101);
  EXPECT_EQ(env.out, "");
  // Only the start and the end of the text are compared; the position inside options.cpp between
  // them may change with any edit there.
  EXPECT_TRUE(env.err.starts_with("thread 'main' panicked at runner/src/options.cpp:")) << env.err;
  EXPECT_TRUE(env.err.ends_with(":\nenvironment variable VORL_TEST_THREADS is `-3`, but it should be a positive integer\n"))
      << env.err;
}

TEST(RunnerProcess, AFullDeviceIsAnIoError) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--list"}, std::vector<std::string>{"passes"}}) {
    // Each write to /dev/full fails with ENOSPC, which is error 28 on Linux.
    const Captured full = fake(args, {}, "/dev/full");
    EXPECT_EQ(full.status, 101);
    const std::string doing = args.front() == "--list" ? "listing" : "running";
    EXPECT_EQ(full.err, "error: io error when " + doing + " tests: No space left on device (os error 28)\n");
  }
}

std::vector<std::string> order_of(const std::string& report) {
  // The second group accepts both "test NAME ... " and "test NAME - should panic ... ". It also
  // keeps out the summary, since "test result: " is followed by neither "..." nor "- ".
  static const std::regex line(R"(\ntest ([^ ]+) (\.\.\.|- ))");
  std::vector<std::string> names;
  for (auto it = std::sregex_iterator(report.begin(), report.end(), line); it != std::sregex_iterator(); ++it) {
    names.push_back((*it)[1]);
  }
  return names;
}

TEST(RunnerProcess, AShuffleSeedRepeatsItsOrder) {
  const testing::Env unlocked = {{"VORL_TEST_UNSTABLE", "1"}};
  // With one test thread the order of the report's lines is the order in which the tests ran.
  const Captured first = fake({"-Z", "unstable-options", "--shuffle", "--test-threads", "1"}, unlocked);
  std::smatch seed;
  ASSERT_TRUE(std::regex_search(first.out, seed, std::regex(R"(running 11 tests \(shuffle seed: ([0-9]+)\))")))
      << first.out;
  const Captured again =
      fake({"-Z", "unstable-options", "--shuffle-seed", seed[1].str(), "--test-threads", "1"}, unlocked);
  EXPECT_EQ(order_of(first.out), order_of(again.out));
  // Two empty lists would compare equal as well; the count shows that the pattern really found the
  // tests.
  EXPECT_EQ(order_of(first.out).size(), 11u);

  // No shuffle option is passed this time: the seed in the environment has to turn shuffling on by
  // itself.
  const testing::Env seeded = {{"VORL_TEST_UNSTABLE", "1"}, {"VORL_TEST_SHUFFLE_SEED", seed[1].str()}};
  const Captured from_env = fake({"-Z", "unstable-options", "--test-threads", "1"}, seeded);
  EXPECT_EQ(order_of(from_env.out), order_of(first.out));
}

}  // namespace
}  // namespace vorl::runner
