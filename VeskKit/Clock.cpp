#include <VeskKit/CancellationError.hpp>
#include <VeskKit/Clock.hpp>
#include <VeskKit/Completion.hpp>
#include <asio/basic_waitable_timer.hpp>
#include <asio/strand.hpp>

namespace vesk {

BootClock::time_point BootClock::now() noexcept {
  timespec ts{};
  clock_gettime(CLOCK_BOOTTIME, &ts);
  return time_point(duration(std::int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec));
}

asio::awaitable<void> SystemClock::sleep(Duration duration, CancellationToken token) {
  token.throwIfCancelled();
  if (duration <= Duration::zero()) co_return;

  // The timer lives on its own strand, so the cancellation callback (which may
  // run on any thread) never touches it concurrently with its wait.
  using Timer = asio::basic_waitable_timer<BootClock>;
  auto strand = asio::make_strand(executor_);
  auto timer = std::make_shared<Timer>(strand, duration);
  Completion<void> done;
  asio::post(strand, [timer, done] {
    timer->async_wait([done](const std::error_code& ec) {
      if (!ec) done.complete();
    });
  });
  auto registration = token.onCancel([timer, done, strand] {
    done.fail(CancellationError());
    asio::post(strand, [timer] { timer->cancel(); });
  });
  co_await done.wait();
}

}  // namespace vesk
