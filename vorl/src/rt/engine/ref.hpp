// Store<T>: a growable array of records addressed by typed indices, Ref<T>.
//
// Entries are only appended while an execution runs; an entry's index is its
// object's identity. Capacity is reserved up front and kept across clear(),
// so steady-state use does not allocate. Ref<void> is the erased form.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <optional>
#include <variant>
#include <utility>
#include <vector>

#include "rt/engine/common.hpp"
#include "rt/engine/location.hpp"

namespace vorl::rt {

// The full name of a record type, for Ref's debug form; each kind defines
// `static constexpr std::string_view TYPE_NAME`.
template <class T>
constexpr std::string_view type_name() {
  if constexpr (std::is_void_v<T>) {
    return "()";
  } else {
    return T::TYPE_NAME;
  }
}

template <class T = void>
struct Ref {
  std::size_t index = 0;

  static Ref from_usize(std::size_t i) noexcept { return Ref{i}; }
  Ref<void> erase() const noexcept { return Ref<void>{index}; }
  template <class U>
  bool ref_eq(Ref<U> other) const noexcept {
    return index == other.index;
  }
  bool operator==(const Ref&) const = default;
};

// "Ref<vorl::rt::atomic::State>(0)", "Ref<()>(2)"
template <class T>
void debug_fmt(std::string& out, const Ref<T>& r) {
  out += "Ref<";
  out += type_name<T>();
  out += ">(";
  out += std::to_string(r.index);
  out += ')';
}

// The ref a model object's handle holds: also the generation of the store
// that handed it out (the execution that created the object) and where the
// object was created (when positions are recorded). Resolving it in a store
// of another generation fails: model objects live for one execution.
template <class R>
struct ObjectRef : Ref<R> {
  std::size_t generation = 0;
  Location created;
};

// Aborts: a handle of an object of another execution was used.
[[noreturn]] void stale_ref(std::string_view type, std::size_t index, Location created);

template <class R>
void check_generation(const ObjectRef<R>& r, std::size_t generation) {
  if (r.generation != generation) [[unlikely]]
    stale_ref(type_name<R>(), r.index, r.created);
}

template <class T>
struct Store {
  std::vector<T> entries;
  // Stamped on the handles of the entries; a new one for each execution.
  std::size_t generation = 0;

  static Store with_capacity(std::size_t capacity) {
    Store s;
    s.entries.reserve(capacity);
    return s;
  }
  std::size_t len() const noexcept { return entries.size(); }
  std::size_t capacity() const noexcept { return entries.capacity(); }
  void reserve_exact(std::size_t additional) { entries.reserve(entries.size() + additional); }
  void clear() noexcept { entries.clear(); }

  // Appends the record; its ref is the length before the insertion.
  template <class R>
  Ref<R> insert(R record) {
    entries.emplace_back(std::in_place_type<R>, std::move(record));
    return Ref<R>{entries.size() - 1};
  }
  // Appends a default R and returns it with its ref, for a caller that
  // fills it in place (a large record is not built and then copied).
  template <class R>
  std::pair<Ref<R>, R&> emplace() {
    R& record = std::get<R>(entries.emplace_back(std::in_place_type<R>));
    return {Ref<R>{entries.size() - 1}, record};
  }
  // Keeps the entries up to and including `r`.
  template <class R>
  void truncate(Ref<R> r) {
    entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(r.index) + 1, entries.end());
  }
  // The handle's ref of the entry `r` created at `created`.
  template <class R>
  ObjectRef<R> handle(Ref<R> r, Location created) const noexcept {
    return ObjectRef<R>{r, generation, created};
  }
  T& at(std::size_t index) {
    if (index >= entries.size()) internal_bug("reference past the end of the store");
    return entries[index];
  }
  const T& at(std::size_t index) const {
    if (index >= entries.size()) internal_bug("reference past the end of the store");
    return entries[index];
  }
  // Refs of every entry holding R, in index order.
  template <class R>
  std::vector<Ref<R>> iter_ref() const {
    std::vector<Ref<R>> out;
    for (std::size_t i = 0; i < entries.size(); ++i)
      if (std::holds_alternative<R>(entries[i])) out.push_back(Ref<R>{i});
    return out;
  }
};

// The record behind a typed ref; aborts when the entry holds another kind.
template <class R, class T>
R& get_mut(Ref<R> r, Store<T>& store) {
  R* p = std::get_if<R>(&store.at(r.index));
  if (p == nullptr) internal_bug("unexpected object stored at reference");
  return *p;
}
template <class R, class T>
const R& get(Ref<R> r, const Store<T>& store) {
  const R* p = std::get_if<R>(&store.at(r.index));
  if (p == nullptr) internal_bug("unexpected object stored at reference");
  return *p;
}
// The same, through a handle's ref: fails when the handle is of another
// generation.
template <class R, class T>
R& get_mut(const ObjectRef<R>& r, Store<T>& store) {
  check_generation(r, store.generation);
  return get_mut(static_cast<const Ref<R>&>(r), store);
}
template <class R, class T>
const R& get(const ObjectRef<R>& r, const Store<T>& store) {
  check_generation(r, store.generation);
  return get(static_cast<const Ref<R>&>(r), store);
}
// A typed ref to the same entry if it holds R.
template <class R, class T>
std::optional<Ref<R>> downcast(Ref<void> r, const Store<T>& store) {
  if (r.index < store.len() && std::holds_alternative<R>(store.entries[r.index])) return Ref<R>{r.index};
  return std::nullopt;
}

}  // namespace vorl::rt
