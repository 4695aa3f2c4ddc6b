/*
 * Reads one incoming stream: readSome copies buffered bytes on the reader's thread and goes to the
 * owner's strand only to wait for more, read and readExact build on it, and stop posts to that
 * strand.
 */
#pragma once

#include <PeerNet/Endpoint.hpp>
#include <PeerNet/detail/ConnectionImpl.hpp>
#include <PeerNet/detail/Quic.hpp>
#include <asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace peernet::detail {

// Must be held by a shared_ptr: readSome calls shared_from_this when it has to wait.
class RecvStreamImpl final : public RecvStream,
                             public std::enable_shared_from_this<RecvStreamImpl> {
 public:
  RecvStreamImpl(std::shared_ptr<ConnectionImpl> owner, std::shared_ptr<StreamState> s)
      : owner_(std::move(owner)), s_(std::move(s)) {}
  ~RecvStreamImpl() override;

  asio::awaitable<std::size_t> readSome(std::span<std::uint8_t> out) override;
  asio::awaitable<std::vector<std::uint8_t>> read(std::size_t max) override;
  asio::awaitable<void> readExact(std::span<std::uint8_t> out) override;
  void stop(std::uint64_t code) override;

 private:
  std::shared_ptr<ConnectionImpl> owner_;
  std::shared_ptr<StreamState> s_;
};

}  // namespace peernet::detail
