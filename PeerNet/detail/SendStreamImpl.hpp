#pragma once

#include <PeerNet/Endpoint.hpp>
#include <PeerNet/detail/ConnectionImpl.hpp>
#include <PeerNet/detail/Quic.hpp>
#include <asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace peernet::detail {

class SendStreamImpl final : public SendStream,
                             public std::enable_shared_from_this<SendStreamImpl> {
 public:
  SendStreamImpl(std::shared_ptr<ConnectionImpl> owner, std::shared_ptr<StreamState> s)
      : owner_(std::move(owner)), s_(std::move(s)) {}
  ~SendStreamImpl() override;

  asio::awaitable<void> writeAll(std::span<const std::uint8_t> data) override;
  asio::awaitable<void> finish() override;
  void reset(std::uint64_t code) override;

 private:
  // From this size on, the caller's thread copies the bytes into the stream's
  // buffers, so that the strand spends its time on packets.
  static constexpr std::size_t kCallerCopies = 64 * 1024;

  asio::awaitable<void> writeLarge(std::span<const std::uint8_t> data);

  std::shared_ptr<ConnectionImpl> owner_;
  std::shared_ptr<StreamState> s_;
};

}  // namespace peernet::detail
