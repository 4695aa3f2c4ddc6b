#pragma once

// Packet protection and sending off the connection's strand. One thread does
// all of a connection's QUIC work otherwise, and AEAD sealing plus the send
// system call are about half of it: ngtcp2 builds 1-RTT packets in plaintext,
// one worker seals them (payload, then header protection, exactly as ngtcp2
// would) and another hands them to the socket, while the strand builds the
// next batch.

#include <ngtcp2/ngtcp2.h>

#include <array>
#include <asio/ip/udp.hpp>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace peernet::detail {

// One short-header packet to seal, by offsets into its batch.
struct SealJob {
  std::uint32_t packet = 0;         // where the packet (and its header) starts
  std::uint32_t headerLength = 0;   // the associated data: up to and with the packet number
  std::uint32_t payloadLength = 0;  // plaintext; the tag follows it
  std::uint32_t sampleOffset = 0;   // from the packet's start
  std::array<std::uint8_t, 32> nonce{};
  std::uint32_t nonceLength = 0;
  ngtcp2_crypto_aead aead{};
  ngtcp2_crypto_aead_ctx aeadContext{};
  ngtcp2_crypto_cipher hp{};
  ngtcp2_crypto_cipher_ctx hpContext{};
};

// A connection's share of the workers: its batch buffers and what is in flight.
class SealLane {
 public:
  static constexpr std::size_t kBuffers = 16;
  explicit SealLane(std::size_t bufferSize) : bufferSize_(bufferSize) {}

  // A free batch buffer, or empty when all are in flight; then `onFree` runs
  // (on the sending worker) once one comes back. `force` allocates one more
  // instead.
  std::vector<std::uint8_t> take(bool force = false);
  void setOnFree(std::function<void()> onFree);
  // Waits until none of this lane's batches is queued, sealed or being sent:
  // the keys they use may be deleted or used on this thread after it returns.
  void drain();
  // Whether any of this lane's batches is still with the workers.
  bool busy();

 private:
  friend class Sealer;
  void submitted();
  void finished(std::vector<std::uint8_t> buffer);

  std::size_t bufferSize_;
  std::mutex mutex_;
  std::condition_variable idle_;
  std::vector<std::vector<std::uint8_t>> free_;
  std::size_t allocated_ = 0;
  std::size_t inFlight_ = 0;
  bool starved_ = false;
  std::function<void()> onFree_;
};

struct SealBatch {
  std::vector<std::uint8_t> buffer;
  std::size_t size = 0, segment = 0;
  asio::ip::udp::endpoint to;
  std::vector<SealJob> jobs;
  std::shared_ptr<SealLane> lane;
};

class Worker;

// Seals batches on one of the endpoint's workers and sends them from
// another: each alone is about as much work as the strand's, and sending
// a batch while the next is sealed keeps the two in step.
class Sealer {
 public:
  // `send` writes a batch of `segment`-sized datagrams to the socket from
  // the sending worker's thread; it may wait for room but must not hold the
  // strand.
  using Send = std::function<void(const asio::ip::udp::endpoint& to, const std::uint8_t* data,
                                  std::size_t size, std::size_t segment)>;
  Sealer(Worker& sealing, Worker& sending, Send send)
      : sealing_(sealing), sending_(sending), send_(std::move(send)) {}

  // Once either worker is stopped, a batch is dropped (its buffer still goes
  // back to its lane). Batches go out in the order they were submitted.
  void submit(SealBatch batch);

  // Seals in place, as ngtcp2 would have.
  static void seal(std::uint8_t* base, const SealJob& job);

 private:
  Worker& sealing_;
  Worker& sending_;
  Send send_;
};

}  // namespace peernet::detail
