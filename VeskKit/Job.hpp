#pragma once

#include <VeskKit/Cancellation.hpp>
#include <VeskKit/CancellationError.hpp>
#include <VeskKit/Completion.hpp>
#include <VeskKit/Logger.hpp>
#include <asio/any_io_executor.hpp>
#include <asio/co_spawn.hpp>
#include <memory>

namespace vesk {

// A cancellable background coroutine. The handle is cheap to copy; dropping
// every handle does not stop the job. The body receives its cancellation
// token: waits that honour it (Clock::sleep, cancellation callbacks) end with
// CancellationError, which ends the job quietly. Any other escaping error is
// logged and ends the job.
class Job {
 public:
  Job() = default;

  template <class Body>
  static Job spawn(const asio::any_io_executor& executor, Body body) {
    Job job(std::make_shared<State>());
    auto token = job.state_->source.token();
    auto ended = job.state_->ended;
    asio::co_spawn(
        executor,
        [body = std::move(body), token]() mutable -> asio::awaitable<void> {
          // Named first: g++ 12 may destroy temporaries inside co_await twice.
          auto work = body(token);
          co_await std::move(work);
        },
        [ended](std::exception_ptr error) {
          if (error) reportEscaped(error);
          ended.complete();
        });
    return job;
  }

  // A job of a component, holding it only weakly until it starts: a job whose
  // component is already gone ends without effect. Body: (shared_ptr<Owner>, token).
  template <class Owner, class Body>
  static Job spawn(const asio::any_io_executor& executor, std::weak_ptr<Owner> owner, Body body) {
    return spawn(executor,
                 [owner = std::move(owner), body = std::move(body)](
                     CancellationToken token) mutable -> asio::awaitable<void> {
                   auto self = owner.lock();
                   if (!self) co_return;
                   auto work = body(std::move(self), token);
                   co_await std::move(work);
                 });
  }

  bool valid() const { return state_ != nullptr; }
  void cancel() const {
    if (state_) state_->source.cancel();
  }
  bool isCancelled() const { return state_ && state_->source.isCancelled(); }
  bool isFinished() const { return !state_ || state_->ended.isCompleted(); }
  CancellationToken token() const { return state_ ? state_->source.token() : CancellationToken(); }

  // Suspends until the job's body has returned (or never started).
  asio::awaitable<void> join() const {
    if (state_) co_await state_->ended.wait();
  }

 private:
  struct State {
    CancellationSource source;
    Completion<void> ended;
  };

  explicit Job(std::shared_ptr<State> state) : state_(std::move(state)) {}
  static void reportEscaped(std::exception_ptr error);

  std::shared_ptr<State> state_;
};

}  // namespace vesk
