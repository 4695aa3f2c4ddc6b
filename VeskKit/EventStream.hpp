#pragma once

#include <VeskKit/Cancellation.hpp>
#include <VeskKit/CancellationError.hpp>
#include <VeskKit/Completion.hpp>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>

namespace vesk {

// An unbounded stream with one consumer. push() never blocks and keeps order;
// finish() ends the stream once the consumer has taken what was buffered.
// Copies share one stream, so the producer and consumer can each hold one.
template <class T>
class EventStream {
 public:
  EventStream() : state_(std::make_shared<State>()) {}

  // Ignored after finish().
  void push(T item) const {
    std::unique_lock lock(state_->mutex);
    if (state_->finished) return;
    if (state_->waiter) {
      auto waiter = std::move(state_->waiter);
      waiter->complete(nullptr, std::optional<T>(std::move(item)));
      return;
    }
    state_->items.push_back(std::move(item));
  }

  void finish() const {
    std::unique_lock lock(state_->mutex);
    if (state_->finished) return;
    state_->finished = true;
    if (state_->waiter) {
      auto waiter = std::move(state_->waiter);
      waiter->complete(nullptr, std::optional<T>());
    }
  }

  bool isFinished() const {
    std::lock_guard lock(state_->mutex);
    return state_->finished;
  }

  // The next item, or nullopt once finished and drained. Raises
  // CancellationError when `token` is, or becomes, cancelled before an item
  // arrives; the stream keeps its items for a later next().
  asio::awaitable<std::optional<T>> next(CancellationToken token = {}) const {
    token.throwIfCancelled();
    auto state = state_;
    std::uint64_t serial;
    {
      std::lock_guard lock(state->mutex);
      serial = ++state->waitSerial;
    }
    // Takes this wait's waiter only: a later next() has a serial of its own.
    auto registration = token.onCancel([state, serial] {
      std::unique_ptr<detail::ErasedHandler<std::optional<T>>> waiter;
      {
        std::lock_guard lock(state->mutex);
        if (!state->waiter || state->waiterSerial != serial) return;
        waiter = std::move(state->waiter);
      }
      waiter->complete(std::make_exception_ptr(CancellationError()), std::optional<T>());
    });
    // Named, not a temporary: g++ 12 mishandles temporaries with destructors
    // inside co_await expressions.
    auto initiation = [state, serial, token](auto handler) {
      // Completing may resume the consumer on another thread, which can end
      // this coroutine frame (and this lambda) at once: keep the state on
      // the stack and complete only after the lock is released.
      auto keep = state;
      auto erased = detail::eraseHandler<std::optional<T>>(std::move(handler));
      std::optional<T> item;
      std::exception_ptr error;
      {
        std::lock_guard lock(keep->mutex);
        if (keep->waiter) throw std::logic_error("an event stream has one consumer");
        if (!keep->items.empty()) {
          item.emplace(std::move(keep->items.front()));
          keep->items.pop_front();
        } else if (token.isCancelled()) {
          // Cancelled before the waiter was in place: the callback found
          // nothing to take, and the flag is already set.
          error = std::make_exception_ptr(CancellationError());
        } else if (!keep->finished) {
          keep->waiter = std::move(erased);
          keep->waiterSerial = serial;
          return;
        }
      }
      erased->complete(error, std::move(item));
    };
    auto item = co_await asio::async_initiate<decltype(asio::use_awaitable),
                                              void(std::exception_ptr, std::optional<T>)>(
        initiation, asio::use_awaitable);
    co_return item;
  }

 private:
  struct State {
    std::mutex mutex;
    std::deque<T> items;
    bool finished = false;
    std::unique_ptr<detail::ErasedHandler<std::optional<T>>> waiter;
    std::uint64_t waitSerial = 0;    // of the latest next()
    std::uint64_t waiterSerial = 0;  // of the next() whose waiter is in place
  };

  std::shared_ptr<State> state_;
};

}  // namespace vesk
