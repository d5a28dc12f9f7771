// runner_macro_tests: tests registered with the VORL_TEST macros and run by
// the ready `main` of vorl::runner_main. The runner's tests list and run it;
// they find each macro's line and name column in this file themselves, so
// tests may move freely.
#include <stdexcept>

#include "vorl/runner/test.hpp"

VORL_TEST(macros, passes) {}

VORL_TEST(macros, fails) { throw std::runtime_error("plain failure"); }

VORL_TEST_IGNORED(macros, ignored_with_message, "needs a \"slow\" machine") {}

VORL_TEST_SHOULD_FAIL(macros, fails_as_expected, "lost wake-up") {
  throw std::runtime_error("deadlock: lost wake-up in thread 1");
}

VORL_TEST_SHOULD_FAIL(macros, fails_with_another_message, "lost wake-up") {
  throw std::runtime_error("assertion failed");
}

VORL_TEST_SHOULD_FAIL(macros, passes_but_should_fail, "anything") {}

  VORL_TEST(indented, test) {}
