// Tests of what a check says about itself: the progress line on a terminal
// (drawn, then erased, leaving the output as it would be without it), the
// progress records, and the figures' wording.
#include "rt/engine/progress.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <optional>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "test_support.hpp"
#include "vorl/assert.hpp"
#include "vorl/model.hpp"
#include "vorl/platform/capture/capture.hpp"
#include "vorl/platform/capture/status.hpp"
#include "vorl/sync/atomic.hpp"
#include "vorl/thread.hpp"

namespace vorl::rt::progress {
namespace {

using ProgressTest = test::EnvTest;
constexpr auto relaxed = std::memory_order_relaxed;

// A body of about a million and a half executions: every check below is cut
// by a limit long before its end.
void large_body() {
  sync::atomic::AtomicU64 n(0);
  std::vector<vorl::thread::JoinHandle<std::monostate>> threads;
  for (int i = 0; i < 4; ++i) threads.push_back(vorl::thread::spawn([&n] { n.fetch_add(1, relaxed); }));
  n.fetch_add(1, relaxed);
  for (auto& t : threads) std::move(t).join();
}

// Runs a check of the large body cut after one second in a child process
// whose standard output and error are a pseudo-terminal (or a pipe), and
// returns all the child wrote. The child names its check.
std::string run_in_child(bool terminal, const char* setting) {
  int fd = -1;
  pid_t pid = -1;
  if (terminal) {
    struct termios raw {};
    ::cfmakeraw(&raw);
    struct winsize size {};
    size.ws_col = 200;
    size.ws_row = 40;
    pid = ::forkpty(&fd, nullptr, &raw, &size);
  } else {
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) return "<no pipe>";
    pid = ::fork();
    if (pid == 0) {
      ::dup2(pipe_fds[1], 1);
      ::dup2(pipe_fds[1], 2);
    }
    ::close(pipe_fds[1]);
    fd = pipe_fds[0];
  }
  if (pid < 0) return "<no child>";
  if (pid == 0) {
    if (setting != nullptr) ::setenv("VORL_PROGRESS", setting, 1);
    ::setenv("VORL_MAX_DURATION", "1", 1);
    ::setenv("VORL_CHECKPOINT_INTERVAL", "1", 1);
    const capture::status::Label label("suite::large");
    capture::write_all(1, "before\n");
    try {
      vorl::model(large_body);
    } catch (...) {
      ::_exit(3);
    }
    capture::write_all(1, "after\n");
    ::_exit(0);
  }
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;  // end of file, or EIO once the terminal's last writer is gone
    }
  }
  ::close(fd);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) out += "<child failed>";
  return out;
}

// The output with every drawing of the status line and every erasure taken
// out: what a terminal shows once the lines are gone.
std::string without_lines(const std::string& out) {
  static const std::regex DRAWN("\r[^\r\n]*\x1b\\[K\r|\r\x1b\\[J");
  return std::regex_replace(out, DRAWN, "");
}

// On a terminal the line is drawn, redrawn at most four times a second and
// erased at the end; everything else is written as without it. Nothing is
// drawn off a terminal, or when turned off.
TEST_F(ProgressTest, LineOnATerminalIsDrawnAndErased) {
  const std::string cut = "vorl: warning: the exploration stopped after ";
  struct Row {
    bool terminal;
    const char* setting;
    bool drawn;
  };
  for (const Row& row : {Row{true, nullptr, true}, Row{true, "off", false}, Row{false, "on", true},
                         Row{false, nullptr, false}, Row{false, "auto", false}}) {
    SCOPED_TRACE(std::string(row.terminal ? "terminal" : "pipe") + ", VORL_PROGRESS=" +
                 (row.setting ? row.setting : "(unset)"));
    const std::string out = run_in_child(row.terminal, row.setting);
    const std::string kept = without_lines(out);
    EXPECT_TRUE(std::regex_match(kept, std::regex("before\n" + cut +
                                                  "[0-9]+ executions, because of `VORL_MAX_DURATION`; the check is not "
                                                  "exhaustive \\(about [0-9.]+% of an estimated [0-9.,]+( million)? "
                                                  "executions\\)\nafter\n")))
        << kept;
    const std::size_t lines = static_cast<std::size_t>(std::count(out.begin(), out.end(), '\x1b')) / 2;
    if (!row.drawn) {
      EXPECT_EQ(out, kept);
      continue;
    }
    EXPECT_TRUE(std::regex_search(out, std::regex("\rvorl: suite::large: [0-9,]+ (executions, estimating the total|of "
                                                  "about [0-9.,]+( million)? \\(\xc2\xb1[0-9]+%\\) executions, [0-9:]+ left), "
                                                  "0:0[0-9] at [0-9,]+/s\x1b\\[K\r")))
        << out;
    // One second of checking: four ticks, and an erasure for the warning
    // and one at the end; never a redraw per execution.
    EXPECT_GE(lines, 2u);
    EXPECT_LE(lines, 12u);
    // Erased before the warning, and not drawn again after the check.
    EXPECT_LT(out.rfind("\x1b[K"), out.find(cut));
    EXPECT_LT(out.rfind("\r\x1b[J"), out.find(cut));
  }
}

// Records of the target vorl::progress: a final "done" record per check, with
// the estimate and the share explored for a cut check.
TEST_F(ProgressTest, FinalRecordSaysWhatTheCheckCovered) {
  env.set("VORL_LOG", "vorl::progress=info");
  auto buffer = std::make_shared<capture::Buffer>();
  {
    const capture::Scope scope(buffer);
    const capture::status::Label label("suite::records");
    vorl::model([] {
      sync::atomic::AtomicU64 n(0);
      auto t = vorl::thread::spawn([&n] { n.fetch_add(1, relaxed); });
      n.load(relaxed);
      std::move(t).join();
    });
    env.set("VORL_CHECKPOINT_INTERVAL", "1");
    env.set("VORL_MAX_PERMUTATIONS", "1001");
    vorl::model(large_body);
    env.unset("VORL_MAX_PERMUTATIONS");
    (void)test::panic_message([] {
      vorl::model([] {
        sync::atomic::AtomicU64 n(0);
        auto t = vorl::thread::spawn([&n] { n.store(1, relaxed); });
        VORL_ASSERT_EQ(n.load(relaxed), 0u);
        std::move(t).join();
      });
    });
  }
  std::lock_guard lock(buffer->mutex);
  const std::string log = buffer->take();
  EXPECT_TRUE(std::regex_search(
      log, std::regex(" INFO vorl::progress: done check=suite::records executions=[0-9]+ elapsed_s=[0-9.]+ "
                      "result=complete\n")))
      << log;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(log, m,
                                std::regex(" INFO vorl::progress: done check=suite::records executions=1000 elapsed_s=[0-9.]+ "
                                           "result=cut estimate=([0-9]+) explored=([0-9.e-]+)\n")))
      << log;
  const double estimate = std::stod(m[1]);
  EXPECT_GT(estimate, 1000);
  EXPECT_NEAR(std::stod(m[2]), 1000 / estimate, 1e-3);
  EXPECT_TRUE(std::regex_search(log, std::regex(" INFO vorl::progress: done check=suite::records executions=[0-9]+ "
                                                "elapsed_s=[0-9.]+ result=failed\n")))
      << log;
}

// A check estimated to need longer than the hint's threshold says once what
// would finish it, leaving out what is already in use. (The thresholds are
// ten seconds of running and ten minutes in all; here both are zero, on a
// path of two loads of three candidates: nine executions.)
TEST(ProgressHint, SaysOnceWhatWouldFinishTheCheck) {
  struct Row {
    std::optional<std::uint8_t> bound;
    bool source;
    std::string ways;
  };
  const Row rows[] = {
      {std::nullopt, false,
       " To finish sooner, bound the preemptions (VORL_MAX_PREEMPTIONS=2 or 3), or explore with source sets "
       "(VORL_REDUCTION=source), or sample executions (VORL_STRATEGY=pct)."},
      {3, false, " To finish sooner, bound the preemptions lower (VORL_MAX_PREEMPTIONS=2), or explore with source "
                 "sets (VORL_REDUCTION=source), or sample executions (VORL_STRATEGY=pct)."},
      {2, true, " To finish sooner, sample executions (VORL_STRATEGY=pct)."},
  };
  for (const Row& row : rows) {
    Progress p;
    p.hint_after_s = 0;
    p.hint_over_s = 0;
    p.tree.bound = row.bound;
    p.source = row.source;
    const capture::status::Label label("suite::hinted");
    begin(p, 1);
    path::Path path(10, std::nullopt, true);
    for (int load = 0; load < 2; ++load) {
      path.push_load(std::vector<std::uint8_t>{0, 1, 2});
      (void)path.branch_load();
    }
    estimate::count_execution(p.tree, path);
    const std::string out = test::process_stderr([&] {
      for (int tick = 0; tick < 6; ++tick) on_tick(p, path, 1);
    });
    EXPECT_TRUE(std::regex_match(out, std::regex("vorl: note: the check `suite::hinted` looks too large to finish soon: "
                                                 "about 9 executions, about [0-9:]+ at [0-9,]+ per second\\." +
                                                 std::regex_replace(row.ways, std::regex("[().]"), "\\$&") + "\n")))
        << out;
  }
}

TEST(ProgressText, CountsAreRoundedToTwoDigitsFromTenThousandOn) {
  struct Row {
    double count;
    const char* text;
  };
  for (const Row& row : {Row{0, "0"}, Row{7.4, "7"}, Row{4213, "4,213"}, Row{9999.4, "9,999"}, Row{12345, "12,000"},
                         Row{412345, "410,000"}, Row{999999, "1.0 million"}, Row{4.1e6, "4.1 million"},
                         Row{41.2e6, "41 million"}, Row{412e6, "410 million"}, Row{2.5e9, "2.5 billion"},
                         Row{9.96e6, "10 million"}, Row{3e13, "30 trillion"}, Row{5e18, "more than 1,000 trillion"}})
    EXPECT_EQ(about(row.count), row.text) << row.count;
}

}  // namespace
}  // namespace vorl::rt::progress
