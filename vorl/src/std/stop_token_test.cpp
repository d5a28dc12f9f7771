// Tests of the std-shaped stop tokens: the states of tokens and sources, a
// single successful request, happens-before from the request, callbacks run
// exactly once in the thread the standard names, a callback's destructor
// waiting for its run in another thread, and the failures.
#include "vorl/std/stop_token.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>

#include "test_support.hpp"
#include "vorl/assert.hpp"
#include "vorl/cell.hpp"
#include "vorl/model.hpp"
#include "vorl/std/thread.hpp"

// Fails the check, naming the condition, unless it holds.
#define MODEL_TRUE(cond) VORL_ASSERT_EQ_MSG(static_cast<bool>(cond), true, #cond)

namespace vorl::std_ {
namespace {

using test::executions;
using test::model_failure;
using StopTokenTest = test::EnvTest;

// What stop_possible() and stop_requested() say of a token and of a source
// in each state of their stop state, and which compare equal.
TEST_F(StopTokenTest, StatesOfTokensAndSources) {
  vorl::model([] {
    struct Row {
      const char* name;
      stop_source source;
      stop_token token;
      bool possible;
      bool requested;
    };
    stop_source live;
    stop_source requested;
    MODEL_TRUE(requested.request_stop());
    MODEL_TRUE(!requested.request_stop());
    stop_token orphan = stop_source().get_token();
    stop_token requested_orphan = [] {
      stop_source s;
      (void)s.request_stop();
      return s.get_token();
    }();
    const Row rows[] = {
        {"no state", stop_source(nostopstate), stop_token(), false, false},
        {"live source", live, live.get_token(), true, false},
        {"requested", requested, requested.get_token(), true, true},
        {"no source left", stop_source(nostopstate), orphan, false, false},
        {"requested, no source left", stop_source(nostopstate), requested_orphan, true, true},
    };
    for (const Row& row : rows) {
      VORL_ASSERT_EQ_MSG(row.token.stop_possible(), row.possible, row.name);
      VORL_ASSERT_EQ_MSG(row.token.stop_requested(), row.requested, row.name);
      VORL_ASSERT_EQ_MSG(row.source.stop_requested(), row.requested && row.source.stop_possible(), row.name);
    }
    MODEL_TRUE(live.get_token() == live.get_token() && live.get_token() != requested.get_token());
    MODEL_TRUE(stop_token() == stop_token() && stop_source(nostopstate) == stop_source(nostopstate));
    stop_source copy = live;
    MODEL_TRUE(copy == live);
    stop_source moved = std::move(copy);
    MODEL_TRUE(moved == live && copy != live && !copy.stop_possible());
    MODEL_TRUE(!stop_source(nostopstate).request_stop());
  });
}

// Of two threads requesting a stop, exactly one succeeds; what it wrote
// before its request is seen, without a race, by a thread whose
// stop_requested() saw the request.
TEST_F(StopTokenTest, OneRequestSucceedsAndHappensBeforeTheObserver) {
  std::set<bool> observed;
  executions([&observed] {
    stop_source source;
    vorl::cell::Cell<int> data(0);
    int wins = 0;
    auto request = [&source, &data, &wins](int value) {
      data.with_mut([value](int& v) { v = value; });
      if (source.request_stop()) ++wins;
    };
    thread a(request, 1);
    thread observer([&observed, &data, token = source.get_token()] {
      const bool seen = token.stop_requested();
      if (seen) VORL_ASSERT_EQ(data.with([](const int& v) { return v; }), 1);
      observed.insert(seen);
    });
    a.join();
    observer.join();
    thread b(request, 2);
    b.join();
    VORL_ASSERT_EQ(wins, 1);
  });
  EXPECT_EQ(observed, (std::set<bool>{false, true}));
}

// A callback registered before the request runs in the requesting thread; one
// registered after it runs at once in the registering thread; one racing with
// the request runs in one of them. Each runs exactly once, and one whose
// registration was destroyed before the request never runs.
TEST_F(StopTokenTest, CallbacksRunExactlyOnceInTheRightThread) {
  std::set<bool> racing_in_requester;
  executions([&racing_in_requester] {
    stop_source source;
    int before = 0;
    int after = 0;
    int racing = 0;
    int removed = 0;
    thread::id before_ran_in;
    thread::id racing_ran_in;
    stop_callback cb_before(source.get_token(), [&] {
      ++before;
      before_ran_in = this_thread::get_id();
    });
    std::optional<stop_callback<std::function<void()>>> cb_removed;
    cb_removed.emplace(source.get_token(), [&removed] { ++removed; });
    cb_removed.reset();

    thread requester([&source] { (void)source.request_stop(); });
    const thread::id requester_id = requester.get_id();
    {
      stop_callback cb_racing(source.get_token(), [&] {
        ++racing;
        racing_ran_in = this_thread::get_id();
      });
      requester.join();
      VORL_ASSERT_EQ(racing, 1);
    }
    stop_callback cb_after(source.get_token(), [&after] { ++after; });
    VORL_ASSERT_EQ(after, 1);
    VORL_ASSERT_EQ(before, 1);
    VORL_ASSERT_EQ(removed, 0);
    MODEL_TRUE(before_ran_in == requester_id);
    MODEL_TRUE(racing_ran_in == requester_id || racing_ran_in == this_thread::get_id());
    racing_in_requester.insert(racing_ran_in == requester_id);
  });
  // Both places for the racing callback are explored.
  EXPECT_EQ(racing_in_requester, (std::set<bool>{false, true}));
}

// A callback's destructor waits for its run in another thread to end: the
// registering thread then uses what the callback wrote without a race. A
// callback that destroys itself while it runs does not wait for itself.
TEST_F(StopTokenTest, DestructorWaitsForARunningCallback) {
  const std::string failure = model_failure([] {
    stop_source source;
    vorl::cell::Cell<int> written(0);
    std::optional<stop_callback<std::function<void()>>> cb;
    cb.emplace(source.get_token(), [&written] { written.with_mut([](int& v) { v = 1; }); });
    thread requester([&source] { (void)source.request_stop(); });
    cb.reset();
    written.with_mut([](int& v) { v = 2; });
    requester.join();

    stop_source second;
    std::optional<stop_callback<std::function<void()>>> self;
    int ran = 0;
    self.emplace(second.get_token(), [&self, &ran] {
      ++ran;
      self.reset();
    });
    thread other([&second] { (void)second.request_stop(); });
    other.join();
    VORL_ASSERT_EQ(ran, 1);
    MODEL_TRUE(!self.has_value());
  });
  EXPECT_EQ(failure, "<no panic>");
}

// A callback that throws fails the check (the standard calls std::terminate),
// whether it runs in the requesting thread or in the registering one; stop
// states are model objects, made only inside a model.
TEST_F(StopTokenTest, Failures) {
  const char* const threw = "a stop callback exited by an exception (the standard calls std::terminate)";
  const std::function<void()> bodies[] = {
      [] {
        stop_source source;
        stop_callback cb(source.get_token(), [] { throw std::runtime_error("no"); });
        (void)source.request_stop();
      },
      [] {
        stop_source source;
        (void)source.request_stop();
        stop_callback cb(source.get_token(), [] { throw std::runtime_error("no"); });
      },
  };
  for (const auto& body : bodies) EXPECT_EQ(model_failure(body), threw);

  const int line = __LINE__ + 2;
  try {
    stop_source outside;
    ADD_FAILURE() << "no failure";
  } catch (const Panic& p) {
    EXPECT_EQ(p.location.line, static_cast<std::uint32_t>(line));
    EXPECT_NE(p.message.find("outside a Vorl model"), std::string::npos) << p.message;
  }
}

}  // namespace
}  // namespace vorl::std_
