// Tests of plain-memory cells: an unsynchronised counter is reported with
// both accesses named, whichever ran first; the same counter under a lock
// passes; publication through a release/acquire pair makes the reader
// race-free where a relaxed pair does not; concurrent reads are not races.
#include "rt/sync/cell.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <string>

#include "test_support.hpp"
#include "vorl/assert.hpp"
#include "vorl/cell.hpp"
#include "vorl/model.hpp"
#include "vorl/sync/atomic.hpp"
#include "vorl/sync/mutex.hpp"
#include "vorl/thread.hpp"

namespace vorl::rt::cell {
namespace {

using test::executions;
using test::model_failure;
using CellTest = test::EnvTest;
using vorl::cell::Cell;

// Columns differ between compilers; files and lines do not.
std::string mask_columns(const std::string& text) {
  return std::regex_replace(text, std::regex(R"((\.cpp:[0-9]+):[0-9]+)"), "$1:_");
}

std::string at(int line) { return std::string(__FILE__) + ":" + std::to_string(line) + ":_"; }

TEST_F(CellTest, UnsynchronisedCounterIsARace) {
  int created = 0, thread_write = 0, main_write = 0;
  std::size_t runs = 0;
  const auto body = [&] {
    ++runs;
    created = __LINE__ + 1;
    Cell<int> counter(0);
    auto h = vorl::thread::spawn([&counter, &thread_write] {
      thread_write = __LINE__ + 1;
      counter.with_mut([](int& v) { ++v; });
    });
    main_write = __LINE__ + 1;
    counter.with_mut([](int& v) { ++v; });
    std::move(h).join();
  };
  // Found in the first execution, where thread 0 writes first (without the
  // trace, which runs the failing execution once more).
  env.set("VORL_TRACE", "off");
  EXPECT_EQ(model_failure(body),
            "\nCausality violation: Concurrent write access and write access.\n    write: thread #0\n    write: "
            "thread #1\n");
  EXPECT_EQ(runs, 1u);

  env.set("VORL_LOCATION", "1");
  EXPECT_EQ(mask_columns(model_failure(body)),
            "\nCausality violation: Concurrent write access and write access.\n    created: " + at(created) +
                "\n      write: thread #0 @ " + at(main_write) + "\n      write: thread #1 @ " + at(thread_write) +
                "\n");
}

// Reads against writes: the report names the earlier access first, whichever
// thread made it.
TEST_F(CellTest, ReadAgainstWriteNamesBothKinds) {
  const auto body = [](bool main_writes) {
    return [main_writes] {
      Cell<int> v(0);
      auto h = vorl::thread::spawn([&v, main_writes] {
        if (main_writes) {
          v.with([](const int&) {});
        } else {
          v.with_mut([](int& x) { x = 1; });
        }
      });
      if (main_writes) {
        v.with_mut([](int& x) { x = 1; });
      } else {
        v.with([](const int&) {});
      }
      std::move(h).join();
    };
  };
  EXPECT_EQ(model_failure(body(true)),
            "\nCausality violation: Concurrent write access and read access.\n    write: thread #0\n     read: "
            "thread #1\n");
  EXPECT_EQ(model_failure(body(false)),
            "\nCausality violation: Concurrent read access and write access.\n     read: thread #0\n    write: "
            "thread #1\n");
}

TEST_F(CellTest, OrderedAccessesPass) {
  // Under a lock.
  EXPECT_EQ(model_failure([] {
              sync::Mutex<int> m(0);
              Cell<int> counter(0);
              const auto add = [&m, &counter] {
                auto g = m.lock().unwrap();
                counter.with_mut([](int& v) { ++v; });
              };
              auto h = vorl::thread::spawn(add);
              add();
              std::move(h).join();
              VORL_ASSERT_EQ(counter.with([](const int& v) { return v; }), 2);
            }),
            "<no panic>");
  // Concurrent reads, then a write after the join.
  EXPECT_EQ(model_failure([] {
              Cell<int> v(7);
              auto h = vorl::thread::spawn([&v] { return v.with([](const int& x) { return x; }); });
              v.with([](const int&) {});
              std::move(h).join();
              v.with_mut([](int& x) { x = 0; });
            }),
            "<no panic>");
}

// Thread 1 writes the data, then sets a flag; thread 0 reads the data once
// it sees the flag. Release/acquire orders the two accesses; relaxed does not.
TEST_F(CellTest, PublicationThroughAFlag) {
  struct Row {
    std::memory_order store, load;
    const char* failure;
  };
  const Row rows[] = {
      {std::memory_order_release, std::memory_order_acquire, "<no panic>"},
      {std::memory_order_relaxed, std::memory_order_acquire,
       "\nCausality violation: Concurrent write access and read access.\n    write: thread #1\n     read: thread "
       "#0\n"},
      {std::memory_order_release, std::memory_order_relaxed,
       "\nCausality violation: Concurrent write access and read access.\n    write: thread #1\n     read: thread "
       "#0\n"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(model_failure([&row] {
                Cell<int> data(0);
                sync::atomic::AtomicUsize flag(0);
                auto h = vorl::thread::spawn([&] {
                  data.with_mut([](int& v) { v = 42; });
                  flag.fetch_add(1, row.store);
                });
                if (flag.load(row.load) == 1) VORL_ASSERT_EQ(data.with([](const int& v) { return v; }), 42);
                std::move(h).join();
              }),
              row.failure);
  }
}

}  // namespace
}  // namespace vorl::rt::cell
