#pragma once

// Shared set-up of the transport tests: temporary directories, files of
// known content, and one call that runs a receive beside its send (or beside
// a hand-written sender) and records what each side saw.

#include <gtest/gtest.h>
#include <unistd.h>

#include <VeskKit/Clock.hpp>
#include <VeskKit/Runtime.hpp>
#include <VeskKit/Sha256.hpp>
#include <VeskKit/StreamTransport.hpp>
#include <VeskKit/VeskError.hpp>
#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace vesk::test {

namespace fs = std::filesystem;

inline Bytes patternBytes(std::size_t count, std::uint32_t seed = 7) {
  std::mt19937 random(seed);
  Bytes out(count);
  for (auto& b : out) b = std::uint8_t(random());
  return out;
}

inline void writeBytes(const fs::path& path, ByteView bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

inline Bytes readBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

inline std::string hashOf(ByteView bytes) { return toHex(Sha256::digest(bytes)); }

inline std::vector<std::string> namesIn(const fs::path& dir) {
  std::vector<std::string> names;
  for (auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// The text of a failure, "" for none.
inline std::string failureText(std::exception_ptr error) {
  return error ? errorText(error) : std::string();
}

// Runs `operation` and gives the text of its failure ("" for success). The
// error is rendered where it was raised, on the runtime, so that no exception
// object is shared with the test thread: libstdc++ counts references to
// exceptions with atomics that ThreadSanitizer does not see.
template <class T>
std::string failureOf(Runtime& runtime, asio::awaitable<T> operation) {
  auto run = [](asio::awaitable<T> op) -> asio::awaitable<std::string> {
    try {
      co_await std::move(op);
    } catch (...) {
      co_return failureText(std::current_exception());
    }
    co_return std::string();
  };
  return runtime.blockOn(run(std::move(operation)));
}

inline bool isCancellation(std::exception_ptr error) {
  if (!error) return false;
  try {
    std::rethrow_exception(error);
  } catch (const CancellationError&) {
    return true;
  } catch (...) {
    return false;
  }
}

// Thread-safe list of reported byte counts. Reporters share the list, so a
// reporter may outlive the log it came from.
class ProgressLog {
 public:
  TransferTransport::Progress reporter() const {
    auto state = state_;
    return [state](std::int64_t bytes) -> asio::awaitable<void> {
      std::lock_guard lock(state->mutex);
      state->values.push_back(bytes);
      co_return;
    };
  }
  std::vector<std::int64_t> values() const {
    std::lock_guard lock(state_->mutex);
    return state_->values;
  }

 private:
  struct State {
    std::mutex mutex;
    std::vector<std::int64_t> values;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// A clock that moves on by `step` every time it is read.
class SteppingClock final : public Clock {
 public:
  explicit SteppingClock(Duration step) : step_(step) {}
  MonotonicInstant now() const override {
    return MonotonicInstant(Duration(ticks_.fetch_add(1) * step_.count()));
  }
  WallTime wallNow() const override { return {}; }
  asio::awaitable<void> sleep(Duration, CancellationToken) override { co_return; }

 private:
  Duration step_;
  mutable std::atomic<std::int64_t> ticks_{0};
};

class TempDirs : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() /
            ("vesk-transport-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_ / "outbox");
    source_ = root_ / "outbox";
    destination_ = root_ / "inbox";
  }
  void TearDown() override { fs::remove_all(root_); }

  fs::path makeFile(const std::string& name, ByteView bytes) {
    auto path = source_ / name;
    writeBytes(path, bytes);
    return path;
  }

  fs::path root_, source_, destination_;
};

// What one receive and its sender did.
struct TransferRun {
  std::optional<fs::path> received;
  std::exception_ptr receiveError;
  std::exception_ptr sendError;
  std::optional<std::int64_t> accepted;
  std::vector<std::int64_t> receiveProgress;
  std::vector<std::int64_t> sendProgress;
  bool sendRan = false;
};

// Runs `receiver.receive` on the runtime; when it accepts, `startSender` is
// given the accepted offset and the verdict wait for a sender (completed with
// the receive's outcome) and starts whatever sends. Returns once both ended.
using SenderStart =
    std::function<std::future<void>(std::int64_t accepted, TransferTransport::AwaitVerdict verdict,
                                    TransferTransport::Progress progress)>;

inline TransferRun runReceive(Runtime& runtime, TransferTransport& receiver,
                              const TransferOffer& offer, const std::string& from,
                              const fs::path& into, SenderStart startSender,
                              std::function<asio::awaitable<void>(Uuid)> beforeSending = nullptr,
                              TransferTransport::Progress alsoOnProgress = nullptr) {
  TransferRun run;
  ProgressLog receiveLog, sendLog;
  auto logReceive = receiveLog.reporter();
  TransferTransport::Progress receiveProgress = logReceive;
  if (alsoOnProgress) {
    receiveProgress = [logReceive, alsoOnProgress](std::int64_t held) -> asio::awaitable<void> {
      co_await logReceive(held);
      co_await alsoOnProgress(held);
    };
  }
  Completion<void> verdict;
  std::future<void> sending;
  TransferTransport::Accept accept = [&](std::int64_t offset) -> asio::awaitable<void> {
    run.accepted = offset;
    if (beforeSending) co_await beforeSending(offer.transferId);
    auto verdictWait = [verdict]() -> asio::awaitable<void> { co_await verdict.wait(); };
    sending = startSender(offset, verdictWait, sendLog.reporter());
  };
  try {
    run.received = runtime.blockOn(receiver.receive(offer, from, into, accept, receiveProgress));
    verdict.complete();
  } catch (...) {
    run.receiveError = std::current_exception();
    verdict.fail(VeskError::transferFailed(failureText(run.receiveError)));
  }
  if (sending.valid()) {
    run.sendRan = true;
    try {
      sending.get();
    } catch (...) {
      run.sendError = std::current_exception();
    }
  }
  run.receiveProgress = receiveLog.values();
  run.sendProgress = sendLog.values();
  return run;
}

}  // namespace vesk::test
