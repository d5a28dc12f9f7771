// The runner's entries: test_main_with() does the work on a Host;
// test_main_static() builds the process's Host and turns the result into the
// process's exit status.
#include <sched.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <thread>

#include "abort.hpp"
#include "console.hpp"
#include "options.hpp"
#include "output.hpp"
#include "vorl/platform/capture/capture.hpp"
#include "vorl/runner/runner.hpp"

namespace vorl::runner {
namespace {

constexpr int kErrorExitCode = 101;

std::vector<std::string> process_args() {
  std::ifstream file("/proc/self/cmdline", std::ios::binary);
  if (!file) return {};
  const std::string all((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  std::size_t begin = 0;
  while (begin < all.size()) {
    std::size_t end = all.find('\0', begin);
    if (end == std::string::npos) end = all.size();
    args.emplace_back(all.substr(begin, end - begin));
    begin = end + 1;
  }
  return args;
}

std::size_t processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int count = CPU_COUNT(&set);
    if (count > 0) return static_cast<std::size_t>(count);
  }
  const unsigned hw = std::thread::hardware_concurrency();
  return hw == 0 ? 1 : hw;
}

void write_error(const Host& host, std::string_view text) {
  host.err->write(text.data(), static_cast<std::streamsize>(text.size()));
  host.err->flush();
}

}  // namespace

int test_main_with(TestTable tests, const Host& host) {
  // Names what the runner was doing when an input/output error ends it.
  const char* doing = "listing";
  try {
    auto parsed = parse_opts(host.args, host.getenv);
    if (const auto* error = std::get_if<CliError>(&parsed)) {
      write_error(host, "error: " + error->message + "\n");
      return kErrorExitCode;
    }
    if (const auto* help = std::get_if<Usage>(&parsed)) {
      Output out(*host.out, false);
      out.plain(help->text);
      out.flush();
      return 0;
    }
    const TestOpts& opts = std::get<TestOpts>(parsed);
    if (opts.logfile) write_error(host, "warning: `--logfile` is deprecated\n");
    if (opts.list) {
      list_tests_console(opts, tests, host);
      return 0;
    }
    capture::install_std_streams();
    doing = "running";
    return run_tests_console(opts, tests, host) ? 0 : kErrorExitCode;
  } catch (const IoError& e) {
    write_error(host, std::string("error: io error when ") + doing + " tests: " + e.what() + "\n");
  } catch (const RunnerAbort& e) {
    write_error(host, abort_report("main", e.where.file, e.where.line, e.where.col, e.what()));
  } catch (const std::exception& e) {
    const auto here = srcloc::SourceLocation::current();
    write_error(host, abort_report("main", here.file, here.line, here.col, e.what()));
  }
  return kErrorExitCode;
}

Host process_host() {
  // A reader that goes away (`--list | head -1`) makes writes fail with EPIPE,
  // reported as an io error with status 101, instead of ending the process.
  std::signal(SIGPIPE, SIG_IGN);
  // Never destroyed: test_main_static may end the process with std::exit
  // while these are still the report streams.
  static auto* out_buf = new FdStreambuf(STDOUT_FILENO);
  static auto* err_buf = new FdStreambuf(STDERR_FILENO);
  static auto* out = new std::ostream(out_buf);
  static auto* err = new std::ostream(err_buf);
  Host host;
  host.args = process_args();
  host.getenv = [](std::string_view name) -> std::optional<std::string> {
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
  host.out = out;
  host.err = err;
  host.out_is_terminal = ::isatty(STDOUT_FILENO) == 1;
  host.available_parallelism = processors();
  return host;
}

void test_main_static(TestTable tests) {
  const Host host = process_host();
  const int status = test_main_with(tests, host);
  host.out->flush();
  host.err->flush();
  if (status != 0) std::exit(status);
}

}  // namespace vorl::runner
