// Helpers shared by the model checker's unit tests: a clean set of checker
// variables per test, running a body under the checker, catching the Panic
// that aborts it, and short reads of the current execution. Included only by
// *_test.cpp files; header-only.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "rt/engine/location.hpp"
#include "rt/engine/rt.hpp"
#include "vorl/model.hpp"

namespace vorl::test {

// Clears the checker's variables for one test and restores them afterwards.
class Env {
 public:
  static constexpr const char* VARS[] = {"VORL_CHECKPOINT_INTERVAL", "VORL_MAX_BRANCHES",     "VORL_LOCATION",
                                         "VORL_LOG",                 "VORL_MAX_DURATION",     "VORL_MAX_PERMUTATIONS",
                                         "VORL_MAX_PREEMPTIONS",     "VORL_CHECKPOINT_FILE",
                                         "VORL_SEQ_CST",             "VORL_MAX_SPURIOUS_CAS",
                                         "VORL_TRACE",               "VORL_REPLAY",
                                         "VORL_REDUCTION",
                                         "VORL_STACK_SIZE",          "VORL_WATCHDOG",
                                         "VORL_PROGRESS",            "VORL_STRATEGY",         "VORL_RUNS",
                                         "VORL_SEED",                "VORL_PCT_DEPTH"};
  Env() {
    for (const char* name : VARS) {
      const char* value = std::getenv(name);
      saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
      unsetenv(name);
    }
  }
  ~Env() {
    for (const auto& [name, value] : saved_) value ? setenv(name, value->c_str(), 1) : unsetenv(name);
  }
  Env(const Env&) = delete;
  Env& operator=(const Env&) = delete;

  void set(const char* name, const std::string& value) { setenv(name, value.c_str(), 1); }
  void unset(const char* name) { unsetenv(name); }

 private:
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

// A fixture whose tests run with the checker's variables cleared; `env` sets
// them for the rest of the test. Test files name it for their suite:
//   using ArcTest = test::EnvTest;
class EnvTest : public ::testing::Test {
 protected:
  Env env;
};

// The message of the Panic that f throws, or "<no panic>".
inline std::string panic_message(const std::function<void()>& f) {
  try {
    f();
  } catch (const Panic& p) {
    return p.message;
  }
  return "<no panic>";
}

// What `f` writes straight to the process's standard error (file descriptor 2).
inline std::string process_stderr(const std::function<void()>& f) {
  std::fflush(stderr);
  const int saved = ::dup(2);
  std::FILE* file = std::tmpfile();
  ::dup2(::fileno(file), 2);
  f();
  ::dup2(saved, 2);
  ::close(saved);
  std::string out;
  std::rewind(file);
  for (int c = std::fgetc(file); c != EOF; c = std::fgetc(file)) out += static_cast<char>(c);
  std::fclose(file);
  return out;
}

// The message with which the check of `body` fails, or "<no panic>".
inline std::string model_failure(const std::function<void()>& body) {
  return panic_message([&body] { vorl::model(body); });
}

// Runs the check of `body`; returns the number of executions.
inline std::size_t executions(const std::function<void()>& body) {
  std::size_t runs = 0;
  vorl::model([&runs, body] {
    ++runs;
    body();
  });
  return runs;
}

// The current execution's position in its exploration path.
inline std::size_t path_pos() {
  return rt::execution([](rt::Execution& e) { return e.path.pos_(); });
}

// The index of the current execution's running thread.
inline std::size_t active_thread() {
  return rt::execution([](rt::Execution& e) { return *e.threads.active; });
}

// A captured location.
inline rt::Location at(const char* file, std::uint32_t line, std::uint32_t col) {
  return rt::Location::from({file, line, col});
}

// `text` as a regular expression that matches exactly it.
inline std::string literally(const std::string& text) {
  std::string out;
  for (const char c : text) {
    if (std::string_view("\\^$.|?*+()[]{}").find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

// Whether `failure` is exactly `text` reported at `file`:`line`, any column.
inline bool is_failure_at(const std::string& failure, const std::string& text, const std::string& file, int line) {
  const std::string where = " at " + file + ":" + std::to_string(line) + ":";
  return std::regex_match(failure, std::regex(literally(text + where) + "[0-9]+"));
}

// The report of a model thread that overflowed its stack of `bytes`.
inline std::string overflow_report(int thread, std::size_t bytes) {
  return "stack overflow in model thread " + std::to_string(thread) + ": it used up its stack of " +
         std::to_string(bytes) +
         " bytes. Set `VORL_STACK_SIZE` to a larger size in bytes (suffixes K, M and G allowed; default 1M).";
}

}  // namespace vorl::test
