#pragma once

// Packet protection and sending off the connection's strand. One thread does
// all of a connection's QUIC work otherwise, and AEAD sealing plus the send
// system call are about half of it: ngtcp2 builds 1-RTT packets in plaintext,
// one worker seals them (payload, then header protection, exactly as ngtcp2
// would) and another hands them to the socket, while the strand builds the
// next batch.

#include <ngtcp2/ngtcp2.h>

#include <PeerNet/detail/PacketBuffer.hpp>
#include <PeerNet/detail/Relay.hpp>
#include <PeerNet/detail/TestHooks.hpp>
#include <array>
#include <asio/ip/udp.hpp>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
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
  // Stream bytes the worker copies into the packet, `dataAt` on from its
  // start, before sealing: the strand never reads them. They stay put until
  // acknowledged, and that comes after the batch is sent.
  static constexpr std::size_t kMaxSources = 4;
  std::uint32_t dataAt = 0, dataLength = 0;
  std::uint32_t sourceCount = 0;
  std::array<const std::uint8_t*, kMaxSources> sources{};
  std::array<std::uint32_t, kMaxSources> sourceLengths{};
};

// A second copy of a connection's first 1-RTT send keys, for the second
// worker: a cipher context is not to be shared, and ngtcp2's own stays with
// the first. Batches sealed with any other keys (after a key update) go to
// the first worker.
class SealKeys {
 public:
  // Null when the header protection cipher is not one this can copy.
  static std::shared_ptr<SealKeys> create(const ngtcp2_crypto_aead& aead,
                                          const ngtcp2_crypto_cipher& hp,
                                          std::span<const std::uint8_t> key, std::size_t ivLength,
                                          std::span<const std::uint8_t> hpKey);
  ~SealKeys();
  SealKeys(const SealKeys&) = delete;
  SealKeys& operator=(const SealKeys&) = delete;

  // The native handle of ngtcp2's context for the same keys, once known
  // (its first 1-RTT packet): a job naming it may be sealed with these.
  void* copyOf = nullptr;
  ngtcp2_crypto_aead_ctx aead{};
  ngtcp2_crypto_cipher_ctx hp{};

 private:
  SealKeys() = default;
};

// A connection's share of the workers: its batch buffers and what is in flight.
class SealLane {
 public:
  static constexpr std::size_t kBuffers = 16;
  explicit SealLane(std::size_t bufferSize) : bufferSize_(bufferSize) {}

  // A free batch buffer, or empty when all are in flight; then `onFree` runs
  // (on the sending worker) once one comes back. `force` allocates one more
  // instead.
  PacketBuffer take(bool force = false);
  void setOnFree(std::function<void()> onFree);
  // Runs `then` once none of this lane's batches is queued, sealed or being
  // sent: at once (on this thread) if none is, otherwise on the worker that
  // finishes the last. The strand never waits for the workers.
  void whenIdle(std::function<void()> then);
  // Runs `release` (which frees keys the batches may use) once every batch
  // submitted so far is done: at once if none is in flight, otherwise on a
  // worker.
  void retire(std::function<void()> release);
  // Whether any of this lane's batches is still with the workers.
  bool busy();

 private:
  friend class Sealer;
  void submitted();
  // `dropped`: never sealed, so it says nothing of the batches before it.
  void finished(PacketBuffer buffer, bool dropped = false);

  std::size_t bufferSize_;
  std::mutex mutex_;
  std::vector<PacketBuffer> free_;
  // Batches submitted and finished so far. A worker sends batches in the
  // order they were submitted, and seals each before sending it: once
  // `finished_` reaches n, the first n batches are past sealing.
  std::uint64_t submitted_ = 0, finished_ = 0;
  std::vector<std::function<void()>> onIdle_;
  std::deque<std::pair<std::uint64_t, std::function<void()>>> retired_;
  std::size_t allocated_ = 0;
  std::size_t inFlight_ = 0;
  bool starved_ = false;
  std::function<void()> onFree_;
};

struct StreamState;

struct SealBatch {
  PacketBuffer buffer;
  std::size_t size = 0, segment = 0;
  asio::ip::udp::endpoint to;
  std::shared_ptr<Relay> relay;  // the path's, if it is relayed
  std::vector<SealJob> jobs;
  std::shared_ptr<SealLane> lane;
  // Set when every job may be sealed with these instead: then either
  // worker takes the batch.
  std::shared_ptr<const SealKeys> keys;
  // The streams whose send buffers the jobs' sources point into: a stream
  // the peer closes meanwhile goes only once the batch is done with it.
  std::vector<std::shared_ptr<const StreamState>> streams;
};

class Worker;

// Seals and sends batches on the endpoint's two workers, which take turns:
// one seals a batch while the other sends the one before. Each sends what
// it sealed, from its own cache, and the socket still gets the batches in
// the order they were submitted.
class Sealer {
 public:
  // `send` writes a batch of `segment`-sized datagrams to the socket from a
  // worker's thread; it may wait for room but must not hold the strand.
  using Send = std::function<void(const asio::ip::udp::endpoint& to, const std::uint8_t* data,
                                  std::size_t size, std::size_t segment, Relay* via)>;
  Sealer(Worker& first, Worker& second, Send send, const TestHooks* hooks = nullptr)
      : workers_{&first, &second}, send_(std::move(send)), hooks_(hooks) {}

  // Once either worker is stopped, a batch is dropped (its buffer still goes
  // back to its lane). Batches go out in the order they were submitted.
  // From one thread at a time.
  void submit(SealBatch batch);

  // Puts the job's stream bytes in and seals in place, as ngtcp2 would have;
  // with `keys`, with those.
  static void seal(std::uint8_t* base, const SealJob& job, const SealKeys* keys = nullptr);

 private:
  void waitTurn(std::uint64_t ticket);
  void passTurn(std::uint64_t ticket);

  std::array<Worker*, 2> workers_;
  Send send_;
  const TestHooks* hooks_;
  std::uint64_t nextTicket_ = 0;         // the submitting thread's
  std::atomic<std::uint64_t> turn_ = 0;  // the ticket whose batch goes out next
};

}  // namespace peernet::detail
