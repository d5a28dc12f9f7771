// A second translation unit of runner_macro_tests: its tests are listed in
// name order among the first one's, whatever order the linker initialises
// the two files in.
#include "vorl/runner/test.hpp"

VORL_TEST(macros, b_second_file) {}
