// Message passing between threads: an unbounded multi-producer Channel, a one-shot reply slot,
// a latest-value Watch and a single-permit Notify. Every timed wait goes through a Clock.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "util/clock.h"

namespace quill::util {

// ---------------------------------------------------------------------------------------------
// Channel<T>: many senders, one receiver, unbounded, messages arrive in the order sent.

namespace detail {
template <class T>
struct ChannelState {
  std::mutex mutex;
  std::condition_variable_any cv;
  std::deque<T> queue;
  std::size_t senders = 0;
  bool receiver_alive = true;
  bool closed = false;

  bool finished() const { return queue.empty() && (senders == 0 || closed); }
};
}  // namespace detail

template <class T>
class Receiver;

// Copyable; the channel closes for the receiver when the last copy is gone.
template <class T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {
    acquire();
  }
  Sender(const Sender& other) : state_(other.state_) { acquire(); }
  Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}
  Sender& operator=(const Sender& other) {
    if (this != &other) {
      release();
      state_ = other.state_;
      acquire();
    }
    return *this;
  }
  Sender& operator=(Sender&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~Sender() { release(); }

  // Queues `value`; false (and `value` dropped) when the receiver is gone or closed the channel.
  bool send(T value) const {
    if (!state_) return false;
    {
      std::lock_guard lock(state_->mutex);
      if (!state_->receiver_alive || state_->closed) return false;
      state_->queue.push_back(std::move(value));
    }
    state_->cv.notify_all();
    return true;
  }

  // True when sends can no longer be delivered.
  bool is_closed() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mutex);
    return !state_->receiver_alive || state_->closed;
  }

  explicit operator bool() const { return state_ != nullptr; }

 private:
  void acquire() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }
  void release() {
    if (!state_) return;
    bool last;
    {
      std::lock_guard lock(state_->mutex);
      last = --state_->senders == 0;
    }
    if (last) state_->cv.notify_all();
    state_.reset();
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

// Move-only; dropping it makes every later send fail.
template <class T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      drop();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { drop(); }

  // Blocks for the next message; nullopt once the queue is empty and every sender is gone (or
  // the channel was closed).
  std::optional<T> recv() {
    if (!state_) return std::nullopt;
    std::unique_lock lock(state_->mutex);
    state_->cv.wait(lock, [&] { return !state_->queue.empty() || state_->finished(); });
    return pop(lock);
  }

  // Like recv() but gives up at `deadline` by `clock`; nullopt on time-out as well (is_closed()
  // tells the two apart).
  std::optional<T> recv_until(Clock::TimePoint deadline, Clock& clock = system_clock()) {
    if (!state_) return std::nullopt;
    std::unique_lock lock(state_->mutex);
    clock.wait_until(lock, state_->cv, deadline,
                     [&] { return !state_->queue.empty() || state_->finished(); });
    return pop(lock);
  }

  template <class Rep, class Period>
  std::optional<T> recv_for(std::chrono::duration<Rep, Period> d, Clock& clock = system_clock()) {
    return recv_until(clock.deadline_after(d), clock);
  }

  // The next message if one is queued, without waiting.
  std::optional<T> try_recv() {
    if (!state_) return std::nullopt;
    std::unique_lock lock(state_->mutex);
    return pop(lock);
  }

  // Refuses further sends; messages already queued can still be received.
  void close() {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mutex);
      state_->closed = true;
    }
    state_->cv.notify_all();
  }

  // True when nothing more can arrive: empty and no senders left, or closed and empty.
  bool is_closed() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mutex);
    return state_->finished();
  }

  std::size_t size() const {
    if (!state_) return 0;
    std::lock_guard lock(state_->mutex);
    return state_->queue.size();
  }

  explicit operator bool() const { return state_ != nullptr; }

 private:
  std::optional<T> pop(std::unique_lock<std::mutex>&) {
    if (state_->queue.empty()) return std::nullopt;
    std::optional<T> value(std::move(state_->queue.front()));
    state_->queue.pop_front();
    return value;
  }
  void drop() {
    if (!state_) return;
    std::deque<T> left;
    {
      std::lock_guard lock(state_->mutex);
      state_->receiver_alive = false;
      left.swap(state_->queue);
    }
    state_.reset();
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel() {
  auto state = std::make_shared<detail::ChannelState<T>>();
  return {Sender<T>(state), Receiver<T>(state)};
}

// ---------------------------------------------------------------------------------------------
// OneShot<T>: one value, sent at most once; the usual way to answer a request.

namespace detail {
template <class T>
struct OneShotState {
  std::mutex mutex;
  std::condition_variable_any cv;
  std::optional<T> value;
  bool sender_done = false;  // sent, or dropped without sending
  bool receiver_alive = true;
};
}  // namespace detail

template <class T>
class OneShotSender {
 public:
  OneShotSender() = default;
  explicit OneShotSender(std::shared_ptr<detail::OneShotState<T>> state)
      : state_(std::move(state)) {}
  OneShotSender(OneShotSender&&) noexcept = default;
  OneShotSender& operator=(OneShotSender&& other) noexcept {
    if (this != &other) {
      drop();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  OneShotSender(const OneShotSender&) = delete;
  OneShotSender& operator=(const OneShotSender&) = delete;
  ~OneShotSender() { drop(); }

  // Delivers `value`; false when already sent or the receiver is gone.
  bool send(T value) {
    if (!state_) return false;
    auto state = std::move(state_);
    bool delivered = false;
    {
      std::lock_guard lock(state->mutex);
      state->sender_done = true;
      if (state->receiver_alive) {
        state->value.emplace(std::move(value));
        delivered = true;
      }
    }
    state->cv.notify_all();
    return delivered;
  }

  // True when the receiver is gone, so a reply would be wasted.
  bool is_closed() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mutex);
    return !state_->receiver_alive;
  }

  explicit operator bool() const { return state_ != nullptr; }

 private:
  void drop() {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mutex);
      state_->sender_done = true;
    }
    state_->cv.notify_all();
    state_.reset();
  }
  std::shared_ptr<detail::OneShotState<T>> state_;
};

template <class T>
class OneShotReceiver {
 public:
  OneShotReceiver() = default;
  explicit OneShotReceiver(std::shared_ptr<detail::OneShotState<T>> state)
      : state_(std::move(state)) {}
  OneShotReceiver(OneShotReceiver&&) noexcept = default;
  OneShotReceiver& operator=(OneShotReceiver&& other) noexcept {
    if (this != &other) {
      drop();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  OneShotReceiver(const OneShotReceiver&) = delete;
  OneShotReceiver& operator=(const OneShotReceiver&) = delete;
  ~OneShotReceiver() { drop(); }

  // Blocks for the value; nullopt when the sender was dropped without sending.
  std::optional<T> wait() {
    if (!state_) return std::nullopt;
    std::unique_lock lock(state_->mutex);
    state_->cv.wait(lock, [&] { return state_->sender_done; });
    return take();
  }

  // nullopt on time-out too; is_closed() tells whether waiting again can help.
  std::optional<T> wait_until(Clock::TimePoint deadline, Clock& clock = system_clock()) {
    if (!state_) return std::nullopt;
    std::unique_lock lock(state_->mutex);
    clock.wait_until(lock, state_->cv, deadline, [&] { return state_->sender_done; });
    return take();
  }

  template <class Rep, class Period>
  std::optional<T> wait_for(std::chrono::duration<Rep, Period> d, Clock& clock = system_clock()) {
    return wait_until(clock.deadline_after(d), clock);
  }

  std::optional<T> try_recv() {
    if (!state_) return std::nullopt;
    std::lock_guard lock(state_->mutex);
    return take();
  }

  // True once the value was taken or the sender went away without sending.
  bool is_closed() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mutex);
    return state_->sender_done && !state_->value;
  }

 private:
  std::optional<T> take() {
    if (!state_->value) return std::nullopt;
    std::optional<T> out(std::move(state_->value));
    state_->value.reset();
    return out;
  }
  void drop() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->receiver_alive = false;
    state_->value.reset();
  }
  std::shared_ptr<detail::OneShotState<T>> state_;
};

template <class T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> make_oneshot() {
  auto state = std::make_shared<detail::OneShotState<T>>();
  return {OneShotSender<T>(state), OneShotReceiver<T>(state)};
}

// ---------------------------------------------------------------------------------------------
// Watch<T>: the latest value; receivers see only the newest and can wait for a change.

enum class WaitStatus { ready, timeout, closed };

namespace detail {
template <class T>
struct WatchState {
  explicit WatchState(T initial) : value(std::move(initial)) {}
  mutable std::mutex mutex;
  std::condition_variable_any cv;
  T value;
  std::uint64_t version = 0;
  bool sender_alive = true;
  std::size_t receivers = 0;
};
}  // namespace detail

template <class T>
class WatchSender {
 public:
  WatchSender() = default;
  explicit WatchSender(std::shared_ptr<detail::WatchState<T>> state) : state_(std::move(state)) {}
  WatchSender(WatchSender&&) noexcept = default;
  WatchSender& operator=(WatchSender&& other) noexcept {
    if (this != &other) {
      drop();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  WatchSender(const WatchSender&) = delete;
  WatchSender& operator=(const WatchSender&) = delete;
  ~WatchSender() { drop(); }

  // Replaces the value and wakes the waiters. The value is stored even with no receiver left;
  // the result says whether anyone is still watching.
  bool send(T value) {
    return send_modify([&](T& v) { v = std::move(value); });
  }

  // Changes the value in place under the lock.
  template <class F>
  bool send_modify(F&& f) {
    if (!state_) return false;
    bool watched;
    {
      std::lock_guard lock(state_->mutex);
      std::forward<F>(f)(state_->value);
      ++state_->version;
      watched = state_->receivers > 0;
    }
    state_->cv.notify_all();
    return watched;
  }

  T borrow() const {
    std::lock_guard lock(state_->mutex);
    return state_->value;
  }

  std::size_t receiver_count() const {
    if (!state_) return 0;
    std::lock_guard lock(state_->mutex);
    return state_->receivers;
  }

 private:
  void drop() {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mutex);
      state_->sender_alive = false;
    }
    state_->cv.notify_all();
    state_.reset();
  }
  std::shared_ptr<detail::WatchState<T>> state_;
};

// Copyable; each copy remembers which version it last saw.
template <class T>
class WatchReceiver {
 public:
  WatchReceiver() = default;
  explicit WatchReceiver(std::shared_ptr<detail::WatchState<T>> state) : state_(std::move(state)) {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    ++state_->receivers;
    seen_ = state_->version;
  }
  WatchReceiver(const WatchReceiver& other) : state_(other.state_), seen_(other.seen_) {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    ++state_->receivers;
  }
  WatchReceiver(WatchReceiver&& other) noexcept
      : state_(std::move(other.state_)), seen_(other.seen_) {}
  WatchReceiver& operator=(WatchReceiver other) noexcept {
    std::swap(state_, other.state_);
    std::swap(seen_, other.seen_);
    return *this;
  }
  ~WatchReceiver() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    --state_->receivers;
  }

  // A copy of the current value; does not count as having seen it.
  T borrow() const {
    std::lock_guard lock(state_->mutex);
    return state_->value;
  }

  // A copy of the current value, marked as seen.
  T borrow_and_update() {
    std::lock_guard lock(state_->mutex);
    seen_ = state_->version;
    return state_->value;
  }

  // True when a value newer than the last one seen is there.
  bool has_changed() const {
    std::lock_guard lock(state_->mutex);
    return state_->version != seen_;
  }

  // Blocks until a value newer than the last one seen arrives and marks it seen; false when the
  // sender is gone and nothing newer is left.
  bool changed() {
    std::unique_lock lock(state_->mutex);
    state_->cv.wait(lock, [&] { return state_->version != seen_ || !state_->sender_alive; });
    return mark_seen();
  }

  WaitStatus changed_until(Clock::TimePoint deadline, Clock& clock = system_clock()) {
    std::unique_lock lock(state_->mutex);
    clock.wait_until(lock, state_->cv, deadline,
                     [&] { return state_->version != seen_ || !state_->sender_alive; });
    if (mark_seen()) return WaitStatus::ready;
    return state_->sender_alive ? WaitStatus::timeout : WaitStatus::closed;
  }

  template <class Rep, class Period>
  WaitStatus changed_for(std::chrono::duration<Rep, Period> d, Clock& clock = system_clock()) {
    return changed_until(clock.deadline_after(d), clock);
  }

  bool sender_alive() const {
    std::lock_guard lock(state_->mutex);
    return state_->sender_alive;
  }

 private:
  bool mark_seen() {
    if (state_->version == seen_) return false;
    seen_ = state_->version;
    return true;
  }
  std::shared_ptr<detail::WatchState<T>> state_;
  std::uint64_t seen_ = 0;
};

template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> make_watch(T initial) {
  auto state = std::make_shared<detail::WatchState<T>>(std::move(initial));
  WatchReceiver<T> receiver(state);
  return {WatchSender<T>(std::move(state)), std::move(receiver)};
}

// ---------------------------------------------------------------------------------------------
// Notify: wakes one waiter, or keeps a single permit for the next one when nobody waits.

class Notify {
 public:
  // Wakes one waiter; with none waiting, stores one permit (several calls still store one).
  void notify_one() {
    {
      std::lock_guard lock(mutex_);
      permit_ = true;
    }
    cv_.notify_one();
  }

  // Wakes every thread waiting now; stores no permit.
  void notify_waiters() {
    {
      std::lock_guard lock(mutex_);
      ++generation_;
    }
    cv_.notify_all();
  }

  // Waits for a permit (or notify_waiters()) and consumes it.
  void notified() {
    std::unique_lock lock(mutex_);
    auto gen = generation_;
    cv_.wait(lock, [&] { return permit_ || generation_ != gen; });
    consume(gen);
  }

  // False on time-out.
  bool notified_until(Clock::TimePoint deadline, Clock& clock = system_clock()) {
    std::unique_lock lock(mutex_);
    auto gen = generation_;
    bool ok = clock.wait_until(lock, cv_, deadline, [&] { return permit_ || generation_ != gen; });
    if (ok) consume(gen);
    return ok;
  }

  template <class Rep, class Period>
  bool notified_for(std::chrono::duration<Rep, Period> d, Clock& clock = system_clock()) {
    return notified_until(clock.deadline_after(d), clock);
  }

 private:
  void consume(std::uint64_t gen) {
    if (generation_ == gen) permit_ = false;
  }
  std::mutex mutex_;
  std::condition_variable_any cv_;
  bool permit_ = false;
  std::uint64_t generation_ = 0;
};

}  // namespace quill::util
