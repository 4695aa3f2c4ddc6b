#pragma once

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/execution.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace vesk {

namespace detail {

// A suspended waiter. complete() resumes it on its own executor, never inline,
// so a completer may hold locks and a waiter never runs on a foreign strand.
template <class T>
struct ErasedHandler {
  virtual ~ErasedHandler() = default;
  virtual void complete(std::exception_ptr error, T value) = 0;
};

template <class T, class Handler>
class HandlerHolder final : public ErasedHandler<T> {
 public:
  explicit HandlerHolder(Handler handler)
      : handler_(std::move(handler)),
        // Tracked, so the executor's context keeps running while someone waits.
        work_(asio::prefer(asio::get_associated_executor(handler_),
                           asio::execution::outstanding_work.tracked)) {}

  void complete(std::exception_ptr error, T value) override {
    // Once the waiter resumes, its owner may destroy the waiter's context,
    // and this thread touches that context until the post has returned and
    // its hold is let go. The handler waits for that before resuming.
    auto posted = std::make_shared<std::atomic<bool>>(false);
    auto work = std::move(work_);
    asio::post(work,
               [handler = std::move(handler_), error, value = std::move(value), posted]() mutable {
                 while (!posted->load(std::memory_order_acquire)) std::this_thread::yield();
                 std::move(handler)(error, std::move(value));
               });
    { auto release = std::move(work); }
    posted->store(true, std::memory_order_release);
  }

 private:
  Handler handler_;
  std::decay_t<decltype(asio::prefer(std::declval<asio::associated_executor_t<Handler>>(),
                                     asio::execution::outstanding_work.tracked))>
      work_;
};

template <class T, class Handler>
std::unique_ptr<ErasedHandler<T>> eraseHandler(Handler&& handler) {
  return std::make_unique<HandlerHolder<T, std::decay_t<Handler>>>(std::forward<Handler>(handler));
}

}  // namespace detail

// A result delivered exactly once, by value or by error; later completions are
// ignored. Any thread may complete it; waiters resume on their own executors.
// Copies share one state. Several waiters need a copyable T.
template <class T>
class Completion {
 public:
  Completion() : state_(std::make_shared<State>()) {}

  // Returns false, and changes nothing, when already completed.
  bool complete(T value) const { return finish(nullptr, std::move(value)); }
  bool fail(std::exception_ptr error) const { return finish(std::move(error), std::nullopt); }
  template <class E>
  bool fail(E error) const {
    return fail(std::make_exception_ptr(std::move(error)));
  }

  bool isCompleted() const {
    std::lock_guard lock(state_->mutex);
    return state_->done;
  }

  // Suspends until completed; returns the value or rethrows the error.
  asio::awaitable<T> wait() const {
    auto state = state_;
    // Named, not a temporary: g++ 12 mishandles temporaries with destructors
    // inside co_await expressions.
    auto initiation = [state](auto handler) {
      auto erased = detail::eraseHandler<std::optional<T>>(std::move(handler));
      std::unique_lock lock(state->mutex);
      if (!state->done) {
        state->waiters.push_back(std::move(erased));
        return;
      }
      auto error = state->error;
      std::optional<T> value;
      if (!error) value = takeOrCopy(*state);
      lock.unlock();
      erased->complete(error, std::move(value));
    };
    std::optional<T> result =
        co_await asio::async_initiate<decltype(asio::use_awaitable),
                                      void(std::exception_ptr, std::optional<T>)>(
            initiation, asio::use_awaitable);
    co_return std::move(*result);
  }

 private:
  struct State {
    std::mutex mutex;
    bool done = false;
    bool taken = false;
    std::exception_ptr error;
    std::optional<T> value;
    std::vector<std::unique_ptr<detail::ErasedHandler<std::optional<T>>>> waiters;
  };

  static T takeOrCopy(State& state) {
    if constexpr (std::is_copy_constructible_v<T>) {
      return *state.value;
    } else {
      if (state.taken) throw std::logic_error("a move-only completion has a single waiter");
      state.taken = true;
      return std::move(*state.value);
    }
  }

  bool finish(std::exception_ptr error, std::optional<T> value) const {
    // A resumed waiter may destroy the very Completion this was called on:
    // the state is held here, and waiters complete after the lock is released.
    auto state = state_;
    std::vector<std::unique_ptr<detail::ErasedHandler<std::optional<T>>>> waiters;
    std::vector<std::optional<T>> values;
    {
      std::lock_guard lock(state->mutex);
      if (state->done) return false;
      state->done = true;
      state->error = error;
      state->value = std::move(value);
      waiters.swap(state->waiters);
      for (std::size_t i = 0; i < waiters.size(); ++i) {
        std::optional<T> each;
        if (!error) each = takeOrCopy(*state);
        values.push_back(std::move(each));
      }
    }
    for (std::size_t i = 0; i < waiters.size(); ++i)
      waiters[i]->complete(error, std::move(values[i]));
    return true;
  }

  std::shared_ptr<State> state_;
};

// A completion that carries no value.
template <>
class Completion<void> {
 public:
  bool complete() const { return inner_.complete(true); }
  bool fail(std::exception_ptr error) const { return inner_.fail(std::move(error)); }
  template <class E>
  bool fail(E error) const {
    return inner_.fail(std::move(error));
  }
  bool isCompleted() const { return inner_.isCompleted(); }
  asio::awaitable<void> wait() const { co_await inner_.wait(); }

 private:
  Completion<bool> inner_;
};

}  // namespace vesk
