// The run loop and console on real threads: when lines are written, results
// in completion order, the long-running warning, fail-fast, capture kept
// apart between parallel tests, the log file, colours, write errors and the
// terse progress marks. Tests that wait for one another wait on the report
// stream, never on the clock; the bound on each wait only keeps a broken
// runner from hanging the suite.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <iostream>
#include <mutex>
#include <optional>
#include <sstream>
#include <streambuf>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.hpp"
#include "vorl/platform/panic/panic.hpp"
#include "vorl/runner/runner.hpp"

namespace vorl::runner {
namespace {

// A report stream that tests may read while the runner writes it.
class SharedStreambuf final : public std::streambuf {
 public:
  // Returns a copy made under the lock, because the runner may append to the text while a test
  // thread looks at it.
  std::string snapshot() {
    std::lock_guard lock(mutex_);
    return text_;
  }
  // Waits until the text contains `needle`; false if it never does.
  bool wait_for(const std::string& needle) {
    std::unique_lock lock(mutex_);
    // The predicate searches the whole text on each wake-up, so a needle that was written before
    // the call returns at once, and one split over two writes is still found.
    return changed_.wait_for(lock, std::chrono::seconds(60),
                             [&] { return text_.find(needle) != std::string::npos; });
  }

 protected:
  // No put area is ever set, so single characters arrive here one by one and are passed on to
  // xsputn. An eof argument carries no character to store; not_eof reports success for it, since
  // returning eof would mean failure.
  int_type overflow(int_type ch) override {
    if (traits_type::eq_int_type(ch, traits_type::eof())) return traits_type::not_eof(ch);
    const char c = traits_type::to_char_type(ch);
    xsputn(&c, 1);
    return ch;
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    {
      std::lock_guard lock(mutex_);
      text_.append(s, static_cast<std::size_t>(n));
    }
    // Notifies after the inner block has released the mutex, so a woken waiter can take it
    // straight away. Without this call a test blocked in wait_for would sleep until its time
    // limit.
    changed_.notify_all();
    return n;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string text_;
};

// Test functions take no arguments, so this global is how they reach the report. It points at a
// local of run() and is null between runs, so only functions started through run() may use it.
SharedStreambuf* g_report = nullptr;  // the report of the run in progress

// The status starts at -1, a value that none of the tests expects, so an outcome that was never
// filled in cannot pass for a finished run.
struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

// The defaults give a serial run: one available thread, no terminal and a 60-second warning time.
// Assigning `env` replaces the whole map, so a test that sets its own variables and still passes
// -Zunstable-options lists VORL_TEST_UNSTABLE again.
struct HostOptions {
  std::size_t threads = 1;
  std::chrono::milliseconds long_running_after = std::chrono::seconds(60);
  bool terminal = false;
  testing::Env env = {{"VORL_TEST_UNSTABLE", "1"}};
};

// Runs the whole test program in this process against an in-memory host and collects its status
// and both streams. "prog" takes the place of the program name, so `args` holds only the real
// arguments. The call blocks until test_main_with returns.
Outcome run(TestTable tests, std::vector<std::string> args, const HostOptions& options = {}) {
  SharedStreambuf report;
  std::ostream out(&report);
  std::ostringstream err;
  g_report = &report;
  Host host;
  host.args = {"prog"};
  host.args.insert(host.args.end(), args.begin(), args.end());
  // Looks names up in the given map only and reports the rest as unset, so variables of the shell
  // that started the suite cannot change a result.
  host.getenv = [env = options.env](std::string_view name) -> std::optional<std::string> {
    const auto it = env.find(std::string(name));
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
  host.out = &out;
  host.err = &err;
  host.out_is_terminal = options.terminal;
  host.available_parallelism = options.threads;
  host.long_running_after = options.long_running_after;
  Outcome result;
  result.status = test_main_with(tests, host);
  g_report = nullptr;
  // Read after test_main_with has returned, so the text includes the final summary.
  result.out = report.snapshot();
  result.err = err.str();
  return result;
}

TestFnResult passes() { return std::nullopt; }
TestFnResult fails() { throw std::runtime_error("failed on purpose"); }

// ---- one thread: the line is written before the test starts ----------------

std::string g_seen_at_start;
// Keeps what the report held while this test's body was running, which the caller compares once
// the run is over.
TestFnResult records_report() {
  g_seen_at_start = g_report->snapshot();
  return std::nullopt;
}

TEST(RunnerRun, WithOneThreadTheLineIsWrittenBeforeTheTestStarts) {
  static const TestDescAndFn first{{.name = "serial::first"}, &passes};
  static const TestDescAndFn second{{.name = "serial::second"}, &records_report};
  static const TestDescAndFn* const table[] = {&first, &second};
  const Outcome r = run(table, {"--test-threads", "1"});
  EXPECT_EQ(r.status, 0);
  // The text ends right after "... " with no result: the loop sends Wait before it starts a
  // thread, and the first test's Result came before the second Wait. A line held back in a buffer
  // would be missing here.
  EXPECT_EQ(g_seen_at_start, "\nrunning 2 tests\ntest serial::first ... ok\ntest serial::second ... ");

  // The environment's thread count does the same.
  g_seen_at_start.clear();
  HostOptions env_one;
  // Four threads are available, so only the variable's value of 1 can make this run serial.
  env_one.threads = 4;
  env_one.env = {{"VORL_TEST_THREADS", "1"}};
  run(table, {}, env_one);
  EXPECT_TRUE(g_seen_at_start.ends_with("test serial::second ... ")) << g_seen_at_start;
}

// ---- several threads: reported as they complete ----------------------------

TestFnResult waits_for_quick() {
  // Blocks until the other test's result line has been written, so this test can only pass while
  // both run at once. Run serially, as the first in the table, it would use up the whole wait and
  // then fail through the returned text.
  if (!g_report->wait_for("test parallel::quick ... ok\n")) return std::string("quick was never reported");
  return std::nullopt;
}

TEST(RunnerRun, WithSeveralThreadsResultsAreReportedAsTheyComplete) {
  static const TestDescAndFn slow{{.name = "parallel::a_slow"}, &waits_for_quick};
  static const TestDescAndFn quick{{.name = "parallel::quick"}, &passes};
  static const TestDescAndFn* const table[] = {&slow, &quick};
  HostOptions two;
  two.threads = 2;
  const Outcome r = run(table, {}, two);
  EXPECT_EQ(r.status, 0) << r.out;
  // a_slow comes first in the table but second in the report, which shows that results are written
  // on completion and not in table order.
  EXPECT_TRUE(r.out.starts_with("\nrunning 2 tests\ntest parallel::quick ... ok\ntest parallel::a_slow ... ok\n"))
      << r.out;
}

// ---- the long-running warning -----------------------------------------------

TestFnResult waits_for_warning() {
  // Holds the test open until its own warning is in the report, so the warning is written before
  // the result without any sleep.
  if (!g_report->wait_for("has been running for over")) return std::string("no warning");
  return std::nullopt;
}

TestFnResult waits_for_timeout_event() {
  if (!g_report->wait_for("\"event\": \"timeout\"")) return std::string("no timeout event");
  return std::nullopt;
}

TEST(RunnerRun, ALongRunningTestIsReportedOnceBesideOthers) {
  static const TestDescAndFn slow{{.name = "long::slow"}, &waits_for_warning};
  static const TestDescAndFn* const table[] = {&slow};
  HostOptions opts;
  // Two threads are needed even for one test: with a concurrency of 1 the run loop waits without a
  // deadline and sends no Timeout.
  opts.threads = 2;
  // With 0 ms the deadline is the moment the test starts, so the first wait for a result runs out
  // at once. The loop then drops the test from its watch list, which is why the warning comes only
  // once.
  opts.long_running_after = std::chrono::milliseconds(0);
  const Outcome r = run(table, {}, opts);
  EXPECT_EQ(r.status, 0) << r.out;
  // The prefix runs from the header through the warning to the result, so a second warning between
  // them would break the match.
  EXPECT_TRUE(r.out.starts_with("\nrunning 1 test\ntest long::slow has been running for over 0 seconds\n"
                                "test long::slow ... ok\n"))
      << r.out;

  static const TestDescAndFn slow_json{{.name = "long::json"}, &waits_for_timeout_event};
  static const TestDescAndFn* const json_table[] = {&slow_json};
  // The JSON run needs its own test function, because the text that the other one waits for
  // belongs to the plain format.
  const Outcome j = run(json_table, {"-Zunstable-options", "--format=json"}, opts);
  EXPECT_EQ(j.status, 0) << j.out;
  EXPECT_NE(j.out.find("{ \"type\": \"test\", \"event\": \"timeout\", \"name\": \"long::json\" }\n"),
            std::string::npos)
      << j.out;
}

// 20 ms is far more than the 0 ms warning time and the tiny time limits used with it below, so the
// exact length of the sleep does not matter.
TestFnResult takes_a_moment() {
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return std::nullopt;
}

TEST(RunnerRun, WithOneThreadThereIsNoLongRunningWarning) {
  static const TestDescAndFn slow{{.name = "long::alone"}, &takes_a_moment};
  static const TestDescAndFn* const table[] = {&slow};
  HostOptions opts;
  // The test outlives this 0 ms mark by about 20 ms, yet no warning may appear: the thread count
  // stays at 1, and the serial branch of the loop keeps no watch list.
  opts.long_running_after = std::chrono::milliseconds(0);
  const Outcome r = run(table, {}, opts);
  EXPECT_EQ(r.out.find("has been running"), std::string::npos) << r.out;
}

// ---- fail-fast -----------------------------------------------------------------

std::atomic<int> g_after_failure_runs{0};
// Counts how often it was run. The counter is atomic because it is changed on a runner thread, and
// it is shared by several tests, so each of them sets it to 0 first.
TestFnResult must_not_start() {
  ++g_after_failure_runs;
  return std::nullopt;
}

TestFnResult waits_for_summary() {
  // Still running when the first test fails: the summary is written without
  // waiting for it.
  if (!g_report->wait_for("test result: FAILED")) return std::string("no summary");
  return std::nullopt;
}

TEST(RunnerRun, FailFastStopsStartingTests) {
  static const TestDescAndFn a{{.name = "ff::a_fails"}, &fails};
  static const TestDescAndFn b{{.name = "ff::b_never"}, &must_not_start};
  static const TestDescAndFn* const table[] = {&a, &b};
  g_after_failure_runs = 0;
  // The serial loop returns right after a_fails has been reported, before it announces or starts
  // b_never, so the counter stays at 0.
  const Outcome r = run(table, {"-Zunstable-options", "--fail-fast", "--test-threads=1"});
  EXPECT_EQ(r.status, 101);
  EXPECT_EQ(g_after_failure_runs, 0);
  EXPECT_NE(r.out.find("test result: FAILED. 0 passed; 1 failed; 0 ignored; 0 measured; 0 filtered out"),
            std::string::npos)
      << r.out;

  static const TestDescAndFn running{{.name = "ff::b_running"}, &waits_for_summary};
  static const TestDescAndFn* const parallel[] = {&a, &running, &b};
  // The first two tests fill both slots and the third waits for a free one. The second cannot
  // finish before the summary exists, so a_fails is the first result to arrive and the loop stops
  // before it refills the slot.
  const Outcome p = run(parallel, {"-Zunstable-options", "--fail-fast", "--test-threads=2"});
  EXPECT_EQ(p.status, 101);
  EXPECT_EQ(g_after_failure_runs, 0);
  // The running test does finish, but only after the loop has returned, so its result is dropped
  // and no line is written for it. The header still counts all three selected tests.
  EXPECT_EQ(p.out.find("ff::b_running ... "), std::string::npos) << p.out;
  EXPECT_NE(p.out.find("\nrunning 3 tests\n"), std::string::npos) << p.out;
}

// ---- capture of parallel tests ---------------------------------------------

template <int N>
TestFnResult chatty() {
  // Even lines go to cout and odd ones to cerr. The expected block holds them in strict order, so
  // both streams have to end up in the same buffer, in the order they were written.
  for (int i = 0; i < 200; ++i) {
    if (i % 2 == 0) std::cout << "test " << N << " line " << i << "\n";
    else std::cerr << "test " << N << " line " << i << "\n";
  }
  // The failure makes the report show the captured lines, and its message adds the test's number
  // to the end of the block.
  throw std::runtime_error("chatty " + std::to_string(N));
}

TEST(RunnerRun, ParallelTestsKeepTheirOutputApart) {
  static const TestDescAndFn c0{{.name = "chatty::t0"}, &chatty<0>};
  static const TestDescAndFn c1{{.name = "chatty::t1"}, &chatty<1>};
  static const TestDescAndFn c2{{.name = "chatty::t2"}, &chatty<2>};
  static const TestDescAndFn c3{{.name = "chatty::t3"}, &chatty<3>};
  static const TestDescAndFn* const table[] = {&c0, &c1, &c2, &c3};
  HostOptions four;
  // One thread for each of the four tests lets them write at the same time, which is what could
  // mix their output.
  four.threads = 4;
  const Outcome r = run(table, {}, four);
  EXPECT_EQ(r.status, 101);
  for (int n = 0; n < 4; ++n) {
    std::string block = "---- chatty::t" + std::to_string(n) + " stdout ----\n";
    for (int i = 0; i < 200; ++i) block += "test " + std::to_string(n) + " line " + std::to_string(i) + "\n";
    // These descriptors have no source position and the exception carries none, so the report line
    // ends in "panicked:" without a place.
    block += "thread 'chatty::t" + std::to_string(n) + "' panicked:\nchatty " + std::to_string(n) + "\n\n";
    // The block is searched for as one piece, so a single lost, swapped or foreign line among the
    // 200 makes the test fail.
    EXPECT_NE(r.out.find(block), std::string::npos) << "block of test " << n << " in\n" << r.out;
  }
}

// ---- abort reports ------------------------------------------------------------

constexpr int kPanicLine = __LINE__ + 1;
TestFnResult panics_here() { vorl::panic("gave up\n"); }

// kPanicLine is computed as the line directly below its own definition, so panics_here has to stay
// on that line with nothing in between, not even a comment.
TEST(RunnerRun, AnAbortReportNamesWhereAPanicWasRaised) {
  // The descriptor's position, somewhere.cpp:1:1, differs from the place of the panic on purpose.
  // A report that fell back to the descriptor would not contain the expected head.
  static const TestDescAndFn t{{.name = "report::panics", .source_file = "somewhere.cpp", .start_line = 1,
                                .start_col = 1},
                               &panics_here};
  static const TestDescAndFn* const table[] = {&t};
  const Outcome r = run(table, {});
  // The head stops before the column, whose value is left open. The check below skips to the next
  // line end and compares ten characters from there: the line end, the seven of "gave up" and two
  // more line ends.
  const std::string head = "---- report::panics stdout ----\nthread 'report::panics' panicked at runner/src/run_test.cpp:" +
                           std::to_string(kPanicLine) + ":";
  const auto at = r.out.find(head);
  ASSERT_NE(at, std::string::npos) << r.out;
  // The message's own line end is not doubled.
  EXPECT_EQ(r.out.substr(r.out.find('\n', at + head.size()), 10), "\ngave up\n\n");
}

// ---- no-capture --------------------------------------------------------------

TEST(RunnerRun, NoCaptureLeavesTheStreamsAlone) {
  // Without a capture scope the abort report is not stored in the test's buffer. The buffer stays
  // empty, so the failure has no output block, although its name is still listed.
  static const TestDescAndFn t{{.name = "nocap::t"}, &fails};
  static const TestDescAndFn* const table[] = {&t};
  testing::Captured captured = testing::run_in_process(table, {"--no-capture"});
  EXPECT_EQ(captured.status, 101);
  // The failure is listed, but there is no captured output to show.
  EXPECT_EQ(captured.out.find("---- nocap::t stdout ----"), std::string::npos) << captured.out;
  EXPECT_NE(captured.out.find("failures:\n    nocap::t\n"), std::string::npos) << captured.out;
}

// ---- bounded capture -------------------------------------------------------------

TestFnResult floods() {
  for (int i = 0; i < 300000; ++i) std::cout << "line " << i << "\n";  // about 3.4 MB
  // The report of this abort is written inside the capture scope, after the 300000 lines, so it
  // competes with them for the space that is kept.
  throw std::runtime_error("flooded");
}

TEST(RunnerRun, CapturedOutputKeepsItsBeginningAndItsEnd) {
  static const TestDescAndFn t{{.name = "flood::t"}, &floods};
  static const TestDescAndFn* const table[] = {&t};
  struct Case {
    std::optional<std::string> limit;
    std::size_t kept;
  };
  for (const Case& c : {Case{std::nullopt, std::size_t{1} << 20}, Case{"200", 200}}) {
    SCOPED_TRACE(c.limit.value_or("default"));
    HostOptions options;
    if (c.limit) options.env["VORL_TEST_CAPTURE_LIMIT"] = *c.limit;
    const Outcome r = run(table, {}, options);
    EXPECT_EQ(r.status, 101);
    const auto begin = r.out.find("---- flood::t stdout ----\nline 0\nline 1\n");
    const auto note = r.out.find(" bytes of output left out: at most " + std::to_string(c.kept) +
                                 " bytes are kept, the first and the last half; raise VORL_TEST_CAPTURE_LIMIT to "
                                 "keep more, 0 keeps all ...]\n");
    // The end holds the failure's report, written last.
    const auto end = r.out.find("\nthread 'flood::t' panicked:\nflooded\n\n\nfailures:\n");
    ASSERT_NE(begin, std::string::npos) << r.out.substr(0, 200);
    ASSERT_NE(note, std::string::npos);
    ASSERT_NE(end, std::string::npos);
    // The order matters as well: the kept beginning, then the note about the gap, then the kept
    // end.
    EXPECT_TRUE(begin < note && note < end);
    // The distance is measured from the block's heading, so the extra 200 bytes leave room for the
    // heading and the note on top of the kept output.
    EXPECT_LE(end - begin, c.kept + 200);
  }
}

// ---- log file ------------------------------------------------------------------

TEST(RunnerRun, LogFileRecordsResultsAndListings) {
  static const TestDescAndFn ok{{.name = "log::ok"}, &passes};
  static const TestDescAndFn bad{{.name = "log::bad"}, &fails};
  static const TestDescAndFn skipped{{.name = "log::skipped", .ignore = true, .ignore_message = "later"}, &passes};
  static const TestDescAndFn plain_skip{{.name = "log::plain_skip", .ignore = true}, &passes};
  static const TestDescAndFn expects{{.name = "log::expects", .should_panic = should_panic::Yes{}}, &passes};
  static const TestDescAndFn* const table[] = {&ok, &bad, &skipped, &plain_skip, &expects};
  const std::string dir = testing::temp_dir();
  const std::string path = dir + "/run.log";
  // One thread makes the log follow the table order, so the whole file can be compared as one
  // string.
  const Outcome r = run(table, {"--logfile", path, "--test-threads", "1"});
  EXPECT_EQ(r.status, 101);
  EXPECT_EQ(r.err, "warning: `--logfile` is deprecated\n");
  // Each line is the result followed by the test's name, with a failure message or ignore reason
  // in between. log::expects returns normally, which counts as a failure because an abort was
  // expected.
  EXPECT_EQ(testing::read_file(path),
            "ok log::ok\nfailed log::bad\nignored: later log::skipped\nignored log::plain_skip\n"
            "failed: test did not abort as expected log::expects\n");

  // Reuses the path of the first run. The file must then hold one line only, so a new run replaces
  // the old log and does not append to it. The measured time varies and is masked before the
  // comparison.
  run(table, {"--logfile", path, "--test-threads", "1", "-Zunstable-options", "--report-time", "log::ok"});
  const std::string timed = testing::mask_times(testing::read_file(path));
  EXPECT_EQ(timed, "ok log::ok <X.XXXs>\n");

  // A listing writes to the log too, with "test" in place of a result, and it includes the ignored
  // tests.
  const Outcome listed = run(table, {"--logfile=" + path, "--list", "log::"});
  EXPECT_EQ(listed.status, 0);
  EXPECT_EQ(testing::read_file(path),
            "test log::ok\ntest log::bad\ntest log::skipped\ntest log::plain_skip\ntest log::expects\n");

  // The parent directory does not exist, so the log cannot be created. The empty output expected
  // below means this has to be noticed before the run header is written.
  const Outcome unwritable = run(table, {"--logfile", dir + "/missing/dir/run.log"});
  EXPECT_EQ(unwritable.status, 101);
  EXPECT_EQ(unwritable.err, "warning: `--logfile` is deprecated\n"
                            "error: io error when running tests: cannot create log file " +
                                dir + "/missing/dir/run.log: No such file or directory (os error 2)\n");
  EXPECT_EQ(unwritable.out, "");
}

// ---- colours -----------------------------------------------------------------

TEST(RunnerRun, ColoursOnlyOnATerminalThatSupportsThemOrWhenForced) {
  static const TestDescAndFn ok{{.name = "colour::ok"}, &passes};
  static const TestDescAndFn bad{{.name = "colour::bad"}, &fails};
  static const TestDescAndFn skipped{{.name = "colour::skipped", .ignore = true}, &passes};
  static const TestDescAndFn* const table[] = {&bad, &ok, &skipped};
  const std::string green_ok = "\x1b[32mok\x1b[0m";
  struct Row {
    std::vector<std::string> args;
    bool terminal;
    testing::Env env;
    bool coloured;
    int line = __builtin_LINE();
  };
  // Without a --color option, colour needs a terminal, a TERM that is set and not "dumb", and
  // capture left on; the rows take these away in turn. An explicit "always" or "never" decides
  // alone, so "always" colours even without a terminal or TERM.
  const std::vector<Row> rows = {
      {{}, false, {{"TERM", "xterm"}}, false},
      {{}, true, {{"TERM", "xterm"}}, true},
      {{}, true, {{"TERM", "dumb"}}, false},
      {{}, true, {}, false},
      {{"--no-capture"}, true, {{"TERM", "xterm"}}, false},
      {{"--color", "never"}, true, {{"TERM", "xterm"}}, false},
      {{"--color", "always"}, false, {}, true},
  };
  for (const Row& row : rows) {
    HostOptions opts;
    opts.terminal = row.terminal;
    // Replaces the default map, so the row that leaves `env` empty really runs without TERM.
    opts.env = row.env;
    auto args = row.args;
    args.push_back("--test-threads=1");
    const Outcome r = run(table, args, opts);
    EXPECT_EQ(r.out.find(green_ok) != std::string::npos, row.coloured) << "row at line " << row.line << r.out;
    if (row.coloured) {
      // The escape codes are 31 for red, 32 for green and 33 for yellow, each closed by 0 so that
      // the colour does not run on into the following text.
      EXPECT_NE(r.out.find("test colour::bad ... \x1b[31mFAILED\x1b[0m\n"), std::string::npos);
      EXPECT_NE(r.out.find("test colour::skipped ... \x1b[33mignored\x1b[0m\n"), std::string::npos);
      EXPECT_NE(r.out.find("\ntest result: \x1b[31mFAILED\x1b[0m. 1 passed;"), std::string::npos);
    } else {
      // Looks for the escape character itself, so colour in the summary or on other lines is
      // caught too.
      EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << "row at line " << row.line;
    }
  }
  HostOptions terse_opts;
  const Outcome terse = run(table, {"-q", "--color=always", "--test-threads=1"}, terse_opts);
  // The failure is written as a full line with its name, while the pass and the ignored test after
  // it shrink to a coloured "." and "i" on one shared line.
  EXPECT_NE(terse.out.find("colour::bad --- \x1b[31mFAILED\x1b[0m\n\x1b[32m.\x1b[0m\x1b[33mi\x1b[0m\n"),
            std::string::npos)
      << terse.out;
}

// ---- write errors --------------------------------------------------------------

class BrokenStreambuf final : public std::streambuf {
 protected:
  // Both ways of writing refuse: eof for a single character and a count of 0 for a block. The
  // ostream on top therefore goes into an error state at the first write.
  int_type overflow(int_type) override { return traits_type::eof(); }
  std::streamsize xsputn(const char*, std::streamsize) override { return 0; }
};

TEST(RunnerRun, AFailedReportWriteEndsTheRun) {
  static const TestDescAndFn ok{{.name = "io::ok"}, &passes};
  static const TestDescAndFn* const table[] = {&ok};
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{}, std::vector<std::string>{"--list"}, std::vector<std::string>{"--help"}}) {
    BrokenStreambuf broken;
    std::ostream out(&broken);
    std::ostringstream err;
    // The host is built by hand because run() always supplies a report stream that accepts its
    // text. `err` is a separate, working stream, so the error message can still be read.
    Host host;
    host.args = {"prog"};
    host.args.insert(host.args.end(), args.begin(), args.end());
    host.getenv = [](std::string_view) { return std::nullopt; };
    host.out = &out;
    host.err = &err;
    EXPECT_EQ(test_main_with(table, host), 101);
    // A run names what it was doing; the list and the help are listings.
    const char* doing = args.empty() ? "running" : "listing";
    EXPECT_EQ(err.str(), std::string("error: io error when ") + doing + " tests: the output stream failed\n");
  }
}

// ---- what is run ------------------------------------------------------------------

TEST(RunnerRun, BenchModeRunsNoTestsAndIgnoredTestsDoNotRun) {
  static const TestDescAndFn counted{{.name = "sel::counted"}, &must_not_start};
  static const TestDescAndFn ignored{{.name = "sel::ignored", .ignore = true}, &must_not_start};
  static const TestDescAndFn* const table[] = {&counted, &ignored};
  g_after_failure_runs = 0;
  // With --bench alone tests are not run: start_test answers for both with Ignored and creates no
  // thread, hence two ignored and a counter of 0.
  const Outcome bench = run(table, {"--bench"});
  EXPECT_EQ(g_after_failure_runs, 0);
  EXPECT_NE(bench.out.find("test result: ok. 0 passed; 0 failed; 2 ignored;"), std::string::npos) << bench.out;
  const Outcome both = run(table, {"--bench", "--test"});
  // Adding --test runs the plain test once, while the one marked as ignored stays ignored. The
  // counter was not reset in between, so 1 comes from this run alone.
  EXPECT_EQ(g_after_failure_runs, 1);
  EXPECT_NE(both.out.find("test result: ok. 1 passed; 0 failed; 1 ignored;"), std::string::npos) << both.out;
}

TEST(RunnerRun, ExcludeExpectedAbortAndFilteredCounts) {
  static const TestDescAndFn a{{.name = "sel::same_key"}, &passes};
  // Expects an abort and does abort, so it would pass if it were run. The count of two passed and
  // one filtered out therefore shows that it was left out, not that it failed.
  static const TestDescAndFn b{{.name = "sel::distinct", .should_panic = should_panic::Yes{}}, &fails};
  static const TestDescAndFn c{{.name = "sel::atomic"}, &passes};
  static const TestDescAndFn* const table[] = {&c, &b, &a};
  const Outcome r = run(table, {"-Zunstable-options", "--exclude-expected-abort"});
  EXPECT_NE(r.out.find("test result: ok. 2 passed; 0 failed; 0 ignored; 0 measured; 1 filtered out;"),
            std::string::npos)
      << r.out;
  EXPECT_NE(run(table, {"same_key"}).out.find("\nrunning 1 test\n"), std::string::npos);
  // A plain filter matches part of a name, but --exact compares the whole name. "same_key" is not
  // "sel::same_key", so nothing is selected and all three are filtered out.
  EXPECT_NE(run(table, {"--exact", "same_key"}).out.find("0 passed; 0 failed; 0 ignored; 0 measured; 3 filtered out"),
            std::string::npos);
  EXPECT_NE(run(table, {"--skip", "atomic"}).out.find("2 passed; 0 failed; 0 ignored; 0 measured; 1 filtered out"),
            std::string::npos);
}

// ---- time limits -------------------------------------------------------------------

TEST(RunnerRun, EnsureTimeFailsTestsOverTheirCriticalTime) {
  static const TestDescAndFn slow{{.name = "time::slow", .test_type = TestType::UnitTest}, &takes_a_moment};
  static const TestDescAndFn* const table[] = {&slow};
  HostOptions opts;
  // Sets the limits for unit tests so low that a test of 20 ms is over them.
  opts.env = {{"VORL_TEST_UNSTABLE", "1"}, {"VORL_TEST_TIME_UNIT", "0,1"}};
  const Outcome r = run(table, {"-Zunstable-options", "--ensure-time"}, opts);
  EXPECT_EQ(r.status, 101);
  // The function itself returns normally, so the failure comes from the time limit alone. The
  // heading appears twice: first for captured output, of which there is none, then for the list of
  // names.
  EXPECT_EQ(testing::mask_times(r.out),
            "\nrunning 1 test\ntest time::slow ... FAILED (time limit exceeded)\n\n"
            "failures (time limit exceeded):\n\nfailures (time limit exceeded):\n    time::slow\n\n"
            "test result: FAILED. 0 passed; 1 failed; 0 ignored; 0 measured; 0 filtered out; finished in X.XXs\n\n");

  // The same slow test only has its time reported here. It passes with status 0, and the excess
  // shows merely as a red time after the green "ok".
  const Outcome coloured = run(table, {"-Zunstable-options", "--report-time", "--color=always"}, opts);
  EXPECT_EQ(coloured.status, 0);
  EXPECT_NE(testing::mask_times(coloured.out).find("\x1b[32mok\x1b[0m\x1b[31m <X.XXXs>\x1b[0m\n"), std::string::npos)
      << coloured.out;
}

// ---- terse progress ------------------------------------------------------------------

TEST(RunnerRun, TerseBreaksLinesAfter87ResultsAndBeforeFailures) {
  static std::vector<std::string> names;
  static std::vector<TestDescAndFn> tests;
  static std::vector<const TestDescAndFn*> table;
  // The vectors are static and outlive the test body, so a repeated run in the same process must
  // not append another 200 entries.
  if (table.empty()) {
    for (int i = 0; i < 200; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "many::t%03d", i);
      names.emplace_back(name);
    }
    for (int i = 0; i < 200; ++i) tests.push_back({{.name = names[static_cast<std::size_t>(i)]}, i == 100 ? &fails : &passes});
    // Takes the addresses only after `tests` is complete, because a push_back that makes the
    // vector grow would move its elements and leave the pointers dangling.
    for (const auto& t : tests) table.push_back(&t);
  }
  const Outcome r = run(table, {"-q", "--test-threads", "1"});
  // Traced through: tests 0 to 86 fill the first line and 87 to 99 give 13 more marks. Test 100
  // fails, which closes that line at 100 and puts the failure on its own. The line count then
  // starts afresh, so 101 to 187 fill a line that ends at 188, and the last 12 follow.
  const std::string expected = "\nrunning 200 tests\n" + std::string(87, '.') + " 87/200\n" + std::string(13, '.') +
                               " 100/200\nmany::t100 --- FAILED\n" + std::string(87, '.') + " 188/200\n" +
                               std::string(12, '.') + "\nfailures:\n";
  EXPECT_TRUE(r.out.starts_with(expected)) << r.out.substr(0, 600);
}

}  // namespace
}  // namespace vorl::runner
