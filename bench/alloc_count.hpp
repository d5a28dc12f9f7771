// Heap allocation counting for vorl_bench.
//
// The benchmark executable replaces the global operator new (alloc_count.cpp):
// every allocation made through any form of it, on any thread, adds one to a
// process-wide count. Benchmarks read the count before and after the region
// they measure; allocations made with malloc directly are not seen.
#pragma once

#include <cstdint>

namespace vorl_bench {

// Allocations made through operator new (all forms) since the program started.
std::uint64_t heap_allocations() noexcept;

}  // namespace vorl_bench
