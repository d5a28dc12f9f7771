// The ready `main` of vorl::runner_main: runs every test the VORL_TEST macros
// registered, with the runner's command line.
#include "vorl/runner/test.hpp"

int main() { vorl::runner::test_main_registered(); }
