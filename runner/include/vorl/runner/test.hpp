// Test registration by macro: one line per test, no hand-made table.
//
//   #include "vorl/runner/test.hpp"
//
//   VORL_TEST(registry, interns_once) {
//     vorl::model([] { ... });
//   }
//   VORL_TEST_IGNORED(registry, slow_case, "takes minutes") { ... }
//   VORL_TEST_SHOULD_FAIL(registry, racy_variant, "assertion failed") { ... }
//
// Each macro defines a test function (the block that follows it) and, before
// `main` runs, adds it to a static registry under the name "suite::name",
// with the file and line where the macro stands. A test passes by returning
// and fails by throwing. VORL_TEST_IGNORED marks the test ignored with a
// message (it runs only with --ignored or --include-ignored);
// VORL_TEST_SHOULD_FAIL expects the test to abort with a message containing
// the given fragment, and fails it otherwise.
//
// Linking vorl::runner_main gives a `main` that runs every registered test
// with the runner's command line (see runner.hpp); a program with its own
// `main` calls vorl::runner::test_main_registered() instead. A hand-made
// table handed to test_main_static() keeps working beside this.
//
// The listed column is that of the test's name, assuming the macro is written
// on one line as `VORL_TEST(suite, name)` (one blank after the comma).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "vorl/platform/srcloc/source_location.hpp"
#include "vorl/runner/runner.hpp"

namespace vorl::runner {

// Every test registered so far, sorted by name. Call it from `main` (after
// static initialisation); the table stays valid for the rest of the process.
TestTable registered_tests();

// Adds `test`, which must live for the rest of the process, to the registry.
void register_test(const TestDescAndFn& test);

// When two tests of `tests` share a name: a message naming it and both
// positions. Nothing otherwise.
std::optional<std::string> duplicate_test_error(TestTable tests);

// test_main_static() on the registered tests; a name registered twice ends
// the process with the duplicate's message and exit status 101.
void test_main_registered();

namespace detail {

// What the macro forms add to a plain test.
struct Mark {
  bool ignore = false;
  std::optional<std::string_view> ignore_message = std::nullopt;
  ShouldPanic should_panic = should_panic::No{};
};

// The runner's view of a test function: returning means success.
template <void (*F)()>
TestFnResult run_void() {
  F();
  return std::nullopt;
}

// A static object per test; constructing it registers the test.
struct Registrar {
  // `macro_len`, `suite_len` and `name_len` are the lengths of the macro's
  // name and its first two arguments; `tail_len` is the length of what stands
  // between the test's name and the closing parenthesis. `where` is the
  // macro's position: g++ reports its first column, clang++ its closing
  // parenthesis, and the name's columns are found from either.
  Registrar(std::string_view full_name, std::size_t macro_len, std::size_t suite_len, std::size_t name_len,
            std::size_t tail_len, TestFn fn, Mark mark,
            srcloc::SourceLocation where = srcloc::SourceLocation::current()) {
    std::size_t start_col = 0;
#if defined(__clang__)
    if (where.col > tail_len + name_len) start_col = where.col - tail_len - name_len;
    (void)macro_len;
    (void)suite_len;
#else
    // "MACRO(", the suite, ", ", then the name.
    start_col = where.col + macro_len + 1 + suite_len + 2;
    (void)tail_len;
#endif
    test.desc.name = full_name;
    test.desc.ignore = mark.ignore;
    test.desc.ignore_message = mark.ignore_message;
    test.desc.source_file = where.file;
    test.desc.start_line = where.line;
    test.desc.start_col = start_col;
    test.desc.end_line = where.line;
    test.desc.end_col = start_col == 0 ? 0 : start_col + name_len;
    test.desc.should_panic = mark.should_panic;
    test.desc.test_type = TestType::UnitTest;
    test.testfn = fn;
    register_test(test);
  }
  TestDescAndFn test;
};

}  // namespace detail
}  // namespace vorl::runner

#define VORL_TEST_CAT_(a, b) a##b
#define VORL_TEST_FN_(suite, name) VORL_TEST_CAT_(vorl_test_fn_##suite##_, name)
#define VORL_TEST_REG_(suite, name) VORL_TEST_CAT_(vorl_test_reg_##suite##_, name)
#define VORL_TEST_DEFINE_(macro, suite, name, tail_len, ...)                                        \
  static void VORL_TEST_FN_(suite, name)();                                                          \
  static const ::vorl::runner::detail::Registrar VORL_TEST_REG_(suite, name){                        \
      #suite "::" #name,                                                                             \
      sizeof(#macro) - 1,                                                                            \
      sizeof(#suite) - 1,                                                                            \
      sizeof(#name) - 1,                                                                             \
      (tail_len),                                                                                    \
      &::vorl::runner::detail::run_void<&VORL_TEST_FN_(suite, name)>,                                \
      ::vorl::runner::detail::Mark __VA_ARGS__};                                                     \
  static void VORL_TEST_FN_(suite, name)()

// A test named "suite::name"; the block after the macro is its body.
#define VORL_TEST(suite, name) VORL_TEST_DEFINE_(VORL_TEST, suite, name, 0, {})

// An ignored test; `message` (a string literal) says why.
#define VORL_TEST_IGNORED(suite, name, message)                                                     \
  VORL_TEST_DEFINE_(VORL_TEST_IGNORED, suite, name, 2 + sizeof(#message) - 1,                        \
                    {true, std::string_view(message)})

// A test expected to abort with a message containing `fragment` (a string
// literal); it fails when it passes or aborts with another message.
#define VORL_TEST_SHOULD_FAIL(suite, name, fragment)                                                \
  VORL_TEST_DEFINE_(VORL_TEST_SHOULD_FAIL, suite, name, 2 + sizeof(#fragment) - 1,                   \
                    {false, std::nullopt, ::vorl::runner::should_panic::YesWithMessage{fragment}})
