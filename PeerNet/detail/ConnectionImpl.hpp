/*
 * Adapts a shared QuicConnection to the public Connection interface. Opening and accepting streams
 * and waiting for the close go through the strand, while the getters answer directly, from values
 * copied at construction or from the QuicConnection.
 */
#pragma once

#include <PeerNet/Endpoint.hpp>
#include <PeerNet/detail/Quic.hpp>
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace peernet::detail {

// The application's handles. Dropping the last handle of a connection (the
// connection itself and its streams, SendStreamImpl and RecvStreamImpl)
// closes it with code 0.
class ConnectionImpl final : public Connection,
                             public std::enable_shared_from_this<ConnectionImpl> {
 public:
  // q must already have a remote node id, as it is dereferenced here. remote_ and alpn_ read q_,
  // not the moved-from q, and so depend on q_ being declared before them.
  ConnectionImpl(std::shared_ptr<Endpoint> endpoint, asio::any_io_executor strand,
                 std::shared_ptr<QuicConnection> q)
      : endpoint_(std::move(endpoint)),
        strand_(std::move(strand)),
        q_(std::move(q)),
        remote_(*q_->remoteNodeId()),
        alpn_(q_->alpn()) {}

  ~ConnectionImpl() override;

  const NodeId& remoteNodeId() const override { return remote_; }
  const std::string& alpn() const override { return alpn_; }

  asio::awaitable<BiStream> openBi() override;
  asio::awaitable<BiStream> acceptBi() override;
  void close(std::uint64_t code, std::string_view reason) override;
  asio::awaitable<CloseInfo> closed() override;
  std::optional<CloseInfo> closeInfo() const override { return q_->closeInfo(); }
  std::vector<PathInfo> paths() const override { return q_->paths(); }
  ConnectionStats stats() const override { return q_->stats(); }

  const asio::any_io_executor& strand() const { return strand_; }
  QuicConnection& quic() const { return *q_; }

 private:
  // Works only while a shared_ptr owns this object, since both stream halves take a reference to
  // it.
  BiStream wrap(std::shared_ptr<StreamState> s);

  std::shared_ptr<Endpoint> endpoint_;
  asio::any_io_executor strand_;
  std::shared_ptr<QuicConnection> q_;
  // Copied so that the references handed out by the getters stay valid as long as the handle.
  NodeId remote_;
  std::string alpn_;
};

}  // namespace peernet::detail
