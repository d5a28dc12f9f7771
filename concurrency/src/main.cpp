// ostrel_concurrency_tests: hands the table of model-checked tests to the runner.
#include "lib.hpp"

int main() { vorl::runner::test_main_static(vorl_tests::tests()); }
