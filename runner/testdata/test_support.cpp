// Test helpers. Programs are started with posix_spawn; their two output
// pipes are read by poll() so that neither can fill up and stall the child.
#include "test_support.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>

// Runs the runner either inside this process, with string streams and a made-up environment, or as
// a child program behind pipes; both ways give the same Captured record. The remaining helpers
// prepare what tests compare: they mask durations, read and write whole files, and create scratch
// directories. Failures of the helpers themselves are thrown as std::runtime_error, whereas a
// program's own failure is reported through its status.
extern char** environ;

namespace vorl::runner::testing {

Captured run_in_process(TestTable tests, const std::vector<std::string>& args, const Env& env, std::size_t threads) {
  std::ostringstream out;
  std::ostringstream err;
  Host host;
  host.args = {"fake_tests"};
  host.args.insert(host.args.end(), args.begin(), args.end());
  // The lambda owns a copy of the map. A name set to an empty string yields that empty string,
  // while an absent name yields nullopt, so the two stay distinct.
  host.getenv = [env](std::string_view name) -> std::optional<std::string> {
    const auto it = env.find(std::string(name));
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
  host.out = &out;
  host.err = &err;
  host.available_parallelism = threads;
  Captured result;
  result.status = test_main_with(tests, host);
  result.out = out.str();
  result.err = err.str();
  return result;
}

Captured run_program(const std::string& program, const std::vector<std::string>& args, const Env& env,
                     const std::string& stdout_path) {
  int out_pipe[2];
  int err_pipe[2];
  // Close-on-exec keeps the original pipe descriptors out of the started program; the copies made
  // by dup2 do not carry the flag and survive as its standard streams.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (stdout_path.empty()) {
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
  } else {
    // The child opens the file itself. The stdout pipe still exists but gets no writer in the
    // program, so its read end reports end of file and result.out stays empty.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, stdout_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
  }
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], STDERR_FILENO);

  std::vector<std::string> argv_store = {program};
  argv_store.insert(argv_store.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // These pointers refer into argv_store, which must therefore be complete before this loop:
  // growing it later could move the strings.
  for (auto& a : argv_store) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::vector<std::string> env_store;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    const std::string name = entry.substr(0, entry.find('='));
    // Inherited entries that the caller overrides are dropped, so no name appears twice. With A=1
    // in env, an inherited A=0 is skipped and A=1 is appended below.
    if (!env.contains(name)) env_store.push_back(entry);
  }
  for (const auto& [name, value] : env) env_store.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = 0;
  // The error number is the return value, not errno, hence strerror(spawned) below. The program
  // path is used as given, without a PATH search.
  const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  // The parent's write ends are closed next; if one stayed open, read would never return 0 and the
  // loop below would not finish.
  posix_spawn_file_actions_destroy(&actions);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  if (spawned != 0) {
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    throw std::runtime_error("cannot start " + program + ": " + std::strerror(spawned));
  }

  Captured result;
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open_fds = 2;
  while (open_fds > 0) {
    if (::poll(fds, 2, -1) < 0) continue;
    for (int i = 0; i < 2; ++i) {
      // Any event leads to a read, including a hang-up without POLLIN, so leftover data is drained
      // before the end is seen. A finished slot has fd -1, which poll ignores.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char chunk[4096];
      const ssize_t n = ::read(fds[i].fd, chunk, sizeof chunk);
      if (n > 0) {
        sinks[i]->append(chunk, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open_fds;
      }
    }
  }
  int status = 0;
  // Reaping comes after both pipes have ended, so a child with much output is never waited for
  // while it is blocked on a full pipe.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // An exit with 3 gives 3; death by SIGABRT, signal 6 on Linux, gives 128 + 6 = 134.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

// Applies four patterns in turn; the replacements hold no digits, so a later pattern cannot match
// an earlier result. "finished in 0.03s" becomes "finished in X.XXs", but a different number of
// decimals there would stay unmasked.
std::string mask_times(const std::string& report) {
  static const std::regex finished(R"(finished in [0-9]+\.[0-9]{2}s)");
  static const std::regex per_test(R"(<[0-9]+\.[0-9]{3}s>)");
  static const std::regex json_time(R"("exec_time": [0-9.]+)");
  static const std::regex junit_time(R"(time="[0-9.]+")");
  std::string masked = std::regex_replace(report, finished, "finished in X.XXs");
  masked = std::regex_replace(masked, per_test, "<X.XXXs>");
  masked = std::regex_replace(masked, json_time, "\"exec_time\": X");
  masked = std::regex_replace(masked, junit_time, "time=\"X\"");
  return masked;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void write_file(const std::string& path, const std::string& contents) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << contents;
  // This one test also covers a failed open, since writing to a stream that did not open leaves it
  // in a failed state.
  if (!out) throw std::runtime_error("cannot write " + path);
}

// An empty TMPDIR counts as unset. mkdtemp replaces the six X's inside pattern itself, so the
// returned string is the real path; removing the directory is left to the caller.
std::string temp_dir() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/vorl-runner-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return pattern;
}

}  // namespace vorl::runner::testing
