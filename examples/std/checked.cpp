// The components of this directory, written against the standard library,
// checked through the one alias in sync.hpp (this file is compiled with
// EXAMPLES_MODEL_CHECK defined): the correct uses pass in every execution,
// and each planted fault is found.
#include "vorl/model.hpp"
#include "vorl/runner/test.hpp"

#include "scenarios.hpp"

namespace s = app::scenarios;

VORL_TEST(std_thread_pool, wait_idle_returns_after_the_job_ran) { vorl::model([] { s::pool_runs_the_job(); }); }

// A spurious wake-up finds the queue empty: the only worker quits, and
// wait_idle() waits for ever.
VORL_TEST_SHOULD_FAIL(std_thread_pool, waiting_with_if_loses_the_worker, "deadlock") {
  vorl::model([] { s::pool_runs_the_job<false>(); });
}

VORL_TEST(std_seqlock, reader_sees_whole_writes) { vorl::model([] { s::seqlock_reads_whole_writes(); }); }

VORL_TEST_SHOULD_FAIL(std_seqlock, relaxed_first_read_sees_the_words_from_before, "read sequence 2 with words 0") {
  vorl::model([] { s::seqlock_reads_whole_writes<false>(); });
}

VORL_TEST(std_mpmc_queue, values_arrive_once_in_order) { vorl::model([] { s::queue_delivers_in_order(); }); }

VORL_TEST_SHOULD_FAIL(std_mpmc_queue, off_by_one_check_takes_an_unpublished_slot, "popped 0 where 1 was pushed") {
  vorl::model([] { s::queue_delivers_in_order<true>(); });
}

VORL_TEST(std_buffer_pool, last_reader_sees_the_contents) {
  vorl::model([] { s::handle_reads_before_the_buffer_is_recycled(); });
}

VORL_TEST_SHOULD_FAIL(std_buffer_pool, decrement_before_the_last_read_sees_a_recycled_buffer,
                      "the last reader saw 0, not 42") {
  vorl::model([] { s::handle_reads_before_the_buffer_is_recycled<false>(); });
}
