// ostrel_concurrency's model-checked tests.
//
// Each test hands a body of two model threads to vorl::model, which runs it
// once for every interleaving (and every permitted atomic load result) within
// the settings' bounds; an assertion that fails in any one execution fails
// the test. The settings come from the environment only (VORL_*).
//
// The runner's table records where each test function's name stands in this
// file, and a test of the project checks that the positions stay true: when
// editing above a test function, keep its name on the same line.
#include "lib.hpp"

#include <cstdint>

#include "registry.hpp"
#include "scenarios.hpp"
#include "vorl/model.hpp"

namespace vorl_tests {

namespace {
using Registry = ostrel::Registry<std::uint8_t, std::uint32_t>;
using vorl::sync::atomic::AtomicU64;

// A unit test's descriptor; its name stands at `line`, column 8, of this file.
constexpr vorl::runner::TestDesc describe(std::string_view name, std::size_t line, std::size_t name_len) {
  vorl::runner::TestDesc d;
  d.name = name;
  d.source_file = "concurrency/src/lib.cpp";
  d.start_line = line;
  d.start_col = 8;
  d.end_line = line;
  d.end_col = 8 + name_len;
  d.test_type = vorl::runner::TestType::UnitTest;
  return d;
}
}  // namespace













// Two threads ask for key 7 at once, each with a maker that counts its
// calls. Whichever takes the registry's lock first creates the value, the
// other finds it: both get 100 and the makers together ran exactly once.
// A registry that looked up and inserted in two critical sections would run
// both makers in some interleaving and fail the count.
  void same_key_interns_exactly_once() {
    vorl::model(ostrel::scenarios::same_key_interns_exactly_once<Registry>);
  }

namespace {

// The runner's view of a test: a test passes by returning and fails by
// aborting, so a wrapper that returns reports success.
vorl::runner::TestFnResult run_same_key_interns_exactly_once() {
  same_key_interns_exactly_once();
  return std::nullopt;
}
vorl::runner::TestFnResult run_distinct_keys_are_independent() {
  distinct_keys_are_independent();
  return std::nullopt;
}
vorl::runner::TestFnResult run_atomic_ids_are_unique() {
  atomic_ids_are_unique();
  return std::nullopt;
}

}  // namespace






// Two threads create keys 1 and 0: a creation for one key never disturbs
// another; each thread gets its own maker's value in every interleaving.
  void distinct_keys_are_independent() {
    vorl::model(ostrel::scenarios::distinct_keys_are_independent<Registry>);
  }









// fetch_add is one indivisible read-modify-write even when relaxed: the two
// threads' results are 0 and 1, in some order, in every execution. A counter
// whose increment were a separate load and store would hand out one id twice.
  void atomic_ids_are_unique() {
    vorl::model(ostrel::scenarios::atomic_ids_are_unique<AtomicU64>);
  }

namespace {

const vorl::runner::TestDescAndFn ATOMIC_IDS_ARE_UNIQUE{
    describe("vorl_tests::atomic_ids_are_unique", 101, 21), &run_atomic_ids_are_unique};
const vorl::runner::TestDescAndFn DISTINCT_KEYS_ARE_INDEPENDENT{
    describe("vorl_tests::distinct_keys_are_independent", 86, 29), &run_distinct_keys_are_independent};
const vorl::runner::TestDescAndFn SAME_KEY_INTERNS_EXACTLY_ONCE{
    describe("vorl_tests::same_key_interns_exactly_once", 56, 29), &run_same_key_interns_exactly_once};

const vorl::runner::TestDescAndFn* const TABLE[] = {
    &ATOMIC_IDS_ARE_UNIQUE,
    &DISTINCT_KEYS_ARE_INDEPENDENT,
    &SAME_KEY_INTERNS_EXACTLY_ONCE,
};

}  // namespace

vorl::runner::TestTable tests() { return TABLE; }

}  // namespace vorl_tests
