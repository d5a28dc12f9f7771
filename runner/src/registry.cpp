// The static test registry the VORL_TEST macros fill before `main`, and the
// entry that runs it.
#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "vorl/runner/test.hpp"

namespace vorl::runner {
namespace {

// Constructed on first use, so registrars in any translation unit may run
// first.
std::vector<const TestDescAndFn*>& registry() {
  static std::vector<const TestDescAndFn*> tests;
  return tests;
}

std::string position(const TestDesc& desc) {
  return std::string(desc.source_file) + ":" + std::to_string(desc.start_line) + ":" + std::to_string(desc.start_col);
}

}  // namespace

void register_test(const TestDescAndFn& test) { registry().push_back(&test); }

TestTable registered_tests() {
  auto& tests = registry();
  // Registration order follows static initialisation, which differs between
  // links; name order does not.
  std::stable_sort(tests.begin(), tests.end(),
                   [](const TestDescAndFn* a, const TestDescAndFn* b) { return a->desc.name < b->desc.name; });
  return tests;
}

std::optional<std::string> duplicate_test_error(TestTable tests) {
  std::vector<const TestDescAndFn*> sorted(tests.begin(), tests.end());
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const TestDescAndFn* a, const TestDescAndFn* b) { return a->desc.name < b->desc.name; });
  for (std::size_t i = 1; i < sorted.size(); ++i) {
    if (sorted[i - 1]->desc.name == sorted[i]->desc.name) {
      return "test `" + std::string(sorted[i]->desc.name) + "` is defined twice: at " + position(sorted[i - 1]->desc) +
             " and at " + position(sorted[i]->desc);
    }
  }
  return std::nullopt;
}

void test_main_registered() {
  const TestTable tests = registered_tests();
  if (auto error = duplicate_test_error(tests)) {
    const Host host = process_host();
    *host.err << "error: " << *error << "\n";
    host.err->flush();
    std::exit(101);
  }
  test_main_static(tests);
}

}  // namespace vorl::runner
