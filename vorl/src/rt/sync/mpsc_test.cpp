// Tests of the model channel: messages arrive in the order each sender sent
// them, each receive synchronises with its send, try_recv is explored both
// finding and missing a message, a message never received is reported as
// leaked, and a receive no one can complete is a deadlock.
#include "rt/sync/mpsc.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "test_support.hpp"
#include "vorl/assert.hpp"
#include "vorl/cell.hpp"
#include "vorl/model.hpp"
#include "vorl/sync/mpsc.hpp"
#include "vorl/thread.hpp"

namespace vorl::rt::mpsc {
namespace {

using test::executions;
using test::model_failure;
using MpscTest = test::EnvTest;

// Two senders (one a copy of the other) send two messages each; the receiver
// sees each sender's messages in order and every interleaving of the two.
// The data each sender wrote before sending is visible after the receive.
TEST_F(MpscTest, OrderingAndSynchronisation) {
  std::set<std::vector<int>> orders;
  executions([&orders] {
    auto [tx, rx] = sync::mpsc::channel<int>();
    vorl::cell::Cell<int> a(0), b(0);
    auto tx2 = tx;
    auto h = vorl::thread::spawn([&b, tx2] {
      b.with_mut([](int& v) { v = 20; });
      tx2.send(20);
      tx2.send(21);
    });
    a.with_mut([](int& v) { v = 10; });
    tx.send(10);
    tx.send(11);
    std::vector<int> got;
    for (int i = 0; i < 4; ++i) got.push_back(rx.recv());
    VORL_ASSERT_EQ(b.with([](const int& v) { return v; }), 20);
    std::move(h).join();
    orders.insert(got);
  });
  for (const std::vector<int>& got : orders) {
    std::vector<int> mine, theirs;
    for (int v : got) (v < 20 ? mine : theirs).push_back(v);
    EXPECT_EQ(mine, (std::vector<int>{10, 11}));
    EXPECT_EQ(theirs, (std::vector<int>{20, 21}));
  }
  EXPECT_EQ(orders.size(), 6u);
}

TEST_F(MpscTest, TryRecvIsExploredBothWays) {
  std::set<std::optional<int>> outcomes;
  executions([&outcomes] {
    auto [tx, rx] = sync::mpsc::channel<int>();
    auto h = vorl::thread::spawn([tx = tx] { tx.send(5); });
    const std::optional<int> got = rx.try_recv();
    outcomes.insert(got);
    if (!got) VORL_ASSERT_EQ(rx.recv(), 5);
    std::move(h).join();
  });
  EXPECT_EQ(outcomes, (std::set<std::optional<int>>{std::nullopt, 5}));
}

TEST_F(MpscTest, UnreceivedMessageIsALeak) {
  int line = 0;
  const auto body = [&line] {
    line = __LINE__ + 1;
    auto [tx, rx] = sync::mpsc::channel<int>();
    tx.send(1);
    tx.send(2);
    VORL_ASSERT_EQ(rx.recv(), 1);
  };
  EXPECT_EQ(model_failure(body), "Messages leaked.\n     Index: 0\n  Messages: 1");
  env.set("VORL_LOCATION", "1");
  const std::string report = model_failure(body);
  const std::string head = "Messages leaked.\n  Channel created: " + std::string(__FILE__) + ":" + std::to_string(line) + ":";
  EXPECT_EQ(report.rfind(head, 0), 0u) << report;
  EXPECT_NE(report.find("\n            Index: 0\n        Messages: 1"), std::string::npos) << report;
}

TEST_F(MpscTest, ReceiveWithNoSenderLeftIsADeadlock) {
  EXPECT_EQ(model_failure([] {
              auto [tx, rx] = sync::mpsc::channel<int>();
              auto h = vorl::thread::spawn([tx = tx] { tx.send(1); });
              rx.recv();
              rx.recv();
              std::move(h).join();
            }),
            "deadlock; threads = [(Id(0), Blocked(Location(None))), (Id(1), Terminated)]");
}

}  // namespace
}  // namespace vorl::rt::mpsc
