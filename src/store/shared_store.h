// A store behind its lock, shared by every thread that uses it. The handle never changes; the
// opener swaps the connection inside it while it holds the lock.
#pragma once

#include <memory>
#include <mutex>
#include <utility>

namespace quill::store {

template <class S>
class SharedStore {
 public:
  explicit SharedStore(S store) : store_(std::move(store)) {}

  // Runs `f` with the store while holding the lock (waits for an opener that holds it).
  template <class F>
  auto with(F&& f) {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::forward<F>(f)(store_);
  }

  std::mutex& mutex() { return mutex_; }
  // Only with mutex() held.
  S& locked() { return store_; }
  void replace_locked(S store) { store_ = std::move(store); }

 private:
  std::mutex mutex_;
  S store_;
};

template <class S>
using StoreHandle = std::shared_ptr<SharedStore<S>>;

template <class S>
StoreHandle<S> make_shared_store(S store) {
  return std::make_shared<SharedStore<S>>(std::move(store));
}

}  // namespace quill::store
