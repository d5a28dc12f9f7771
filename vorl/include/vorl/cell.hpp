// The model of plain memory: a value that model threads share without
// synchronisation of its own.
//
// with(f) reads the value (f gets a const reference), with_mut(f) writes it
// (f gets a reference); neither is a branch point nor adds interleavings.
// Each access is checked against the cell's earlier accesses by their
// clocks: a write and another access from different threads, neither
// happening before the other, fail the check with
// "Causality violation: Concurrent <earlier> access and <later> access."
// naming both accesses' kinds and threads, and their positions when
// VORL_LOCATION is set. Order the accesses with a lock, a join, a channel
// or a release/acquire pair of atomics.
#pragma once

#include <type_traits>
#include <utility>

#include "rt/sync/cell.hpp"
#include "rt/engine/entry.hpp"

namespace vorl::cell {

template <class T>
class Cell {
 public:
  explicit Cell(T value, srcloc::SourceLocation loc = srcloc::SourceLocation::current())
      : object_(rt::cell::Cell::new_(rt::caller_location(loc))), value_(std::move(value)) {}
  Cell(const Cell&) = delete;
  Cell& operator=(const Cell&) = delete;

  // A read: returns f(const T&).
  template <class F>
  decltype(auto) with(F&& f, srcloc::SourceLocation loc = srcloc::SourceLocation::current()) const {
    object_.read(rt::caller_location(loc));
    return std::forward<F>(f)(static_cast<const T&>(value_));
  }
  // A write: returns f(T&).
  template <class F>
  decltype(auto) with_mut(F&& f, srcloc::SourceLocation loc = srcloc::SourceLocation::current()) const {
    object_.write(rt::caller_location(loc));
    return std::forward<F>(f)(value_);
  }

 private:
  rt::cell::Cell object_;
  mutable T value_;
};

}  // namespace vorl::cell
