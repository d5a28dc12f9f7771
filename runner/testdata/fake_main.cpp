// runner_fake_tests: the fake table behind the real process entry, as a
// program that uses the runner would be built.
#include "fake_tests.hpp"

int main() {
  vorl::runner::test_main_static(vorl::runner::fake::fake_table());
  return 0;
}
