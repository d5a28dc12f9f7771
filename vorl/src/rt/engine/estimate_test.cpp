// Tests of the estimate of a check's total: exact on a tree whose subtrees
// are alike, whether asked before or after a step, and weighed by thread at
// a scheduling entry.
#include "rt/engine/estimate.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace vorl::rt::estimate {
namespace {

using path::Path;
using path::Thread;

// Every execution makes two loads of three candidates each: nine in all.
TEST(Estimate, ExactOnATreeOfLikeSubtrees) {
  Path p(10, std::nullopt, true);
  Estimator e;
  int executions = 0;
  for (;;) {
    for (int load = 0; load < 2; ++load) {
      if (p.is_traversed()) p.push_load(std::vector<std::uint8_t>{0, 1, 2});
      (void)p.branch_load();
    }
    ++executions;
    count_execution(e, p);
    EXPECT_EQ(total(e, p), 9) << "after execution " << executions;
    if (!p.step()) break;
    count_step(e, p);
    EXPECT_EQ(total(e, p), 9) << "after the step that follows execution " << executions;
  }
  EXPECT_EQ(executions, 9);
}

// At a scheduling entry a child is weighed by its thread's steps from there
// on: thread 1, with three steps left, against thread 0 with one.
TEST(Estimate, ChildrenOfAScheduleAreWeighedByTheirThreadsSteps) {
  Path p(10, std::nullopt, true);
  Estimator e;
  const execution_::Id id{7};
  const std::vector<Thread> both{Thread::Active, Thread::Pending};
  const std::vector<Thread> one{Thread::Disabled, Thread::Active};
  (void)p.branch_thread(id, both);  // thread 0's one step; thread 1 to try
  for (int k = 0; k < 3; ++k) (void)p.branch_thread(id, one);  // thread 1's three steps
  count_execution(e, p);
  // The current child (thread 0, weight 1) holds one execution; thread 1's
  // child, of weight 3, is taken to hold three.
  EXPECT_EQ(total(e, p), 4);
}

}  // namespace
}  // namespace vorl::rt::estimate
