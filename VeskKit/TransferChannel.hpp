#pragma once

#include <PeerNet/Endpoint.hpp>
#include <VeskKit/Bytes.hpp>
#include <VeskKit/PathKind.hpp>
#include <VeskKit/TransferHeader.hpp>
#include <asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace vesk {

// The one stream of a transfer's own connection ("vesk/blobs/1"), handed by
// the node to the data plane: on the sender after the header has been
// written, on the receiver after the header has been read and matched.
//
// It holds no mutable state of its own: its operations go straight to the
// stream halves and run on the caller's job, not through the node. One job
// uses a channel at a time. Dropping the last reference releases the
// connection and streams without closing the connection explicitly; call
// close() for that.
class TransferChannel {
 public:
  // `peer` is the node id the connection's handshake proved; `header` is the
  // header this stream carries. `connection` may be null only for a channel
  // over stand-in streams (tests): close() then does nothing and pathKind()
  // is unknown.
  TransferChannel(std::shared_ptr<peernet::Connection> connection, peernet::BiStream stream,
                  std::string peer, TransferHeader header);

  TransferChannel(const TransferChannel&) = delete;
  TransferChannel& operator=(const TransferChannel&) = delete;

  const std::string& peer() const { return peer_; }
  const TransferHeader& header() const { return header_; }
  const std::shared_ptr<peernet::Connection>& connection() const { return connection_; }
  const std::shared_ptr<peernet::SendStream>& sendStream() const { return send_; }
  const std::shared_ptr<peernet::RecvStream>& recvStream() const { return recv_; }

  // Writes every byte, in order, waiting for the peer's flow control.
  // Fails with transport("transfer write failed: " + error text).
  asio::awaitable<void> write(ByteView bytes);

  // The next bytes of the stream, at most `upTo` (0 ≤ upTo ≤ 4,294,967,295);
  // empty once the sender has finished the stream.
  // Fails with transport("transfer read failed: " + error text).
  asio::awaitable<Bytes> read(std::size_t upTo);
  // The same into a buffer of the caller's: the number of bytes stored, 0
  // once the sender has finished (and for an empty buffer). Same failure.
  asio::awaitable<std::size_t> read(std::span<std::uint8_t> into);

  // Ends the sending direction after everything written.
  // Fails with transport("transfer finish failed: " + error text).
  asio::awaitable<void> finish();

  // Closes the connection with application code 0 and an empty reason.
  // Never fails; later operations on the channel fail.
  void close();

  // The path the connection uses now: selected record, else the first;
  // relay before direct; unknown without records.
  PathKind pathKind() const;

 private:
  friend class IrohNode;

  // Exactly out.size() bytes. Fails with
  // transport("transfer stream ended early: " + error text) when the stream
  // ends or breaks first.
  static asio::awaitable<void> readExact(peernet::RecvStream& recv, std::span<std::uint8_t> out);

  std::shared_ptr<peernet::Connection> connection_;
  std::shared_ptr<peernet::SendStream> send_;
  std::shared_ptr<peernet::RecvStream> recv_;
  std::string peer_;
  TransferHeader header_;
};

}  // namespace vesk
