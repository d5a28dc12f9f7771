// ostrel_concurrency: the interning registry.
//
// Registry<K, V> maps keys to values and creates the value for a key the
// first time the key is asked for, by calling a maker supplied by the caller.
// However many model threads ask for the same key at once, the maker for that
// key runs at most once per registry and every caller gets the same value:
// lookup and insertion happen in one critical section of a model lock.
//
// The maker runs while the lock is held and must not call into the same
// registry: the lock is not re-entrant, and the model checker reports such a
// call as a deadlock. A maker that aborts leaves no entry. Values are handed
// out as copies. A registry can only be created and used inside vorl::model.
#pragma once

#include <unordered_map>
#include <utility>

#include "vorl/sync/mutex.hpp"

namespace ostrel {

template <class K, class V>
class Registry {
 public:
  Registry() : map_(std::unordered_map<K, V>{}) {}

  // The value stored for `k`, created with make() first if `k` is absent.
  template <class Make>
  V get_or_create(const K& k, Make make) const {
    auto guard = map_.lock().unwrap();
    auto it = guard->find(k);
    if (it == guard->end()) it = guard->emplace(K(k), make()).first;
    return it->second;
  }

 private:
  vorl::sync::Mutex<std::unordered_map<K, V>> map_;
};

}  // namespace ostrel
