#pragma once
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

#include "common/clock.h"

namespace voxlane {

// An unbounded queue with any number of senders and one receiver. It closes for the receiver when
// the last sender is gone (after the items already queued); a send fails once the receiver is gone.
template <class T>
class Channel {
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<T> items;
    int senders = 0;
    bool receiver_alive = true;
  };

 public:
  class Sender {
   public:
    Sender() = default;
    explicit Sender(std::shared_ptr<State> s) : s_(std::move(s)) { attach(); }
    Sender(const Sender& o) : s_(o.s_) { attach(); }
    Sender(Sender&& o) noexcept : s_(std::move(o.s_)) {}
    Sender& operator=(Sender o) noexcept {
      std::swap(s_, o.s_);
      return *this;
    }
    ~Sender() { reset(); }

    // False when the receiver is gone (or this sender is empty).
    bool send(T value) const {
      if (!s_) return false;
      {
        std::lock_guard lk(s_->mu);
        if (!s_->receiver_alive) return false;
        s_->items.push_back(std::move(value));
      }
      s_->cv.notify_one();
      return true;
    }
    void reset() {
      if (!s_) return;
      bool last;
      {
        std::lock_guard lk(s_->mu);
        last = --s_->senders == 0;
      }
      if (last) s_->cv.notify_all();
      s_.reset();
    }
    explicit operator bool() const { return s_ != nullptr; }
    bool same_channel(const Sender& o) const { return s_ && s_ == o.s_; }

   private:
    void attach() {
      if (!s_) return;
      std::lock_guard lk(s_->mu);
      ++s_->senders;
    }
    std::shared_ptr<State> s_;
  };

  class Receiver {
   public:
    Receiver() = default;
    explicit Receiver(std::shared_ptr<State> s) : s_(std::move(s)) {}
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& o) noexcept {
      close();
      s_ = std::move(o.s_);
      return *this;
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() { close(); }

    // Waits for the next item; none when the channel is closed and drained.
    std::optional<T> recv() {
      std::unique_lock lk(s_->mu);
      s_->cv.wait(lk, [&] { return !s_->items.empty() || s_->senders == 0; });
      return pop();
    }
    // As recv(), also giving up (with none) once `stop` is requested: a worker that blocks here
    // needs no timed wake-ups to notice it should end.
    std::optional<T> recv(std::stop_token stop) {
      auto s = s_;
      // Registered before the lock: a stop already requested runs the callback right here.
      std::stop_callback wake(stop, [s] {
        std::lock_guard lk(s->mu);
        s->cv.notify_all();
      });
      std::unique_lock lk(s_->mu);
      s_->cv.wait(lk, [&] { return !s_->items.empty() || s_->senders == 0 || stop.stop_requested(); });
      return pop();
    }
    // As recv(), giving up after `d` (none: timed out or closed; closed() tells which).
    template <class Rep, class Period>
    std::optional<T> recv_for(std::chrono::duration<Rep, Period> d) {
      std::unique_lock lk(s_->mu);
      s_->cv.wait_for(lk, d, [&] { return !s_->items.empty() || s_->senders == 0; });
      return pop();
    }
    // As recv(), giving up when `d` has passed on `clock` (a FakeClock in tests moves it by hand).
    std::optional<T> recv_for(Clock& clock, Clock::Duration d) {
      std::unique_lock lk(s_->mu);
      clock.wait_for(lk, s_->cv, d, [&] { return !s_->items.empty() || s_->senders == 0; });
      return pop();
    }
    std::optional<T> try_recv() {
      std::lock_guard lk(s_->mu);
      return pop();
    }
    // No sender is left and nothing is queued.
    bool closed() const {
      std::lock_guard lk(s_->mu);
      return s_->senders == 0 && s_->items.empty();
    }
    explicit operator bool() const { return s_ != nullptr; }

   private:
    std::optional<T> pop() {
      if (s_->items.empty()) return std::nullopt;
      T v = std::move(s_->items.front());
      s_->items.pop_front();
      return v;
    }
    void close() {
      if (!s_) return;
      std::lock_guard lk(s_->mu);
      s_->receiver_alive = false;
      s_->items.clear();
    }
    std::shared_ptr<State> s_;
  };

  // A new channel: its first sender and its receiver.
  static std::pair<Sender, Receiver> make() {
    auto s = std::make_shared<State>();
    return {Sender(s), Receiver(s)};
  }
};

}  // namespace voxlane
