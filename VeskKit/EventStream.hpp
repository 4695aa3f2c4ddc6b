#pragma once

#include <VeskKit/Completion.hpp>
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

  // The next item, or nullopt once finished and drained.
  asio::awaitable<std::optional<T>> next() const {
    auto state = state_;
    // Named, not a temporary: g++ 12 mishandles temporaries with destructors
    // inside co_await expressions.
    auto initiation = [state](auto handler) {
      auto erased = detail::eraseHandler<std::optional<T>>(std::move(handler));
      std::unique_lock lock(state->mutex);
      if (state->waiter) throw std::logic_error("an event stream has one consumer");
      if (!state->items.empty()) {
        std::optional<T> item(std::move(state->items.front()));
        state->items.pop_front();
        erased->complete(nullptr, std::move(item));
      } else if (state->finished) {
        erased->complete(nullptr, std::nullopt);
      } else {
        state->waiter = std::move(erased);
      }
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
  };

  std::shared_ptr<State> state_;
};

}  // namespace vesk
