// barrier, shaped like the standard's, over the model barrier
// (vorl/sync/barrier.hpp). The completion runs once per phase on the thread
// whose arrival completes it, after every arrival of the phase and before
// any wait for the phase returns. The constructor is not constexpr (it
// registers a model object). An arrival while the completion of its phase
// runs, or more arrivals than a phase expects, fails the check.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

#include "vorl/sync/barrier.hpp"

namespace vorl::std_ {

template <class CompletionFunction = sync::detail::NoCompletion>
class barrier {
 public:
  using arrival_token = sync::BarrierToken;

  static constexpr std::ptrdiff_t max() noexcept { return PTRDIFF_MAX; }

  explicit barrier(std::ptrdiff_t expected, CompletionFunction f = CompletionFunction(),
                   srcloc::SourceLocation loc = srcloc::SourceLocation::current())
      : barrier_(expected, std::move(f), "std::barrier", loc) {}
  barrier(const barrier&) = delete;
  barrier& operator=(const barrier&) = delete;

  [[nodiscard]] arrival_token arrive(std::ptrdiff_t update = 1,
                                     srcloc::SourceLocation loc = srcloc::SourceLocation::current()) {
    return barrier_.arrive(update, loc);
  }
  void wait(arrival_token&& arrival, srcloc::SourceLocation loc = srcloc::SourceLocation::current()) const {
    barrier_.wait(std::move(arrival), loc);
  }
  void arrive_and_wait(srcloc::SourceLocation loc = srcloc::SourceLocation::current()) { barrier_.arrive_and_wait(loc); }
  void arrive_and_drop(srcloc::SourceLocation loc = srcloc::SourceLocation::current()) { barrier_.arrive_and_drop(loc); }

 private:
  sync::Barrier<CompletionFunction> barrier_;
};

}  // namespace vorl::std_
