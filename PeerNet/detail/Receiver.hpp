#pragma once

// The endpoint's receiving thread: it reads datagrams off the socket in
// batches and opens the 1-RTT packets of connections whose keys it holds
// (see OpenKeys), so that the strand gets batches ready for ngtcp2, in the
// order they arrived.

#include <PeerNet/detail/Opener.hpp>
#include <PeerNet/detail/RelayRoutes.hpp>
#include <PeerNet/detail/Worker.hpp>
#include <asio/ip/udp.hpp>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

namespace peernet::detail {

struct RxBatch {
  struct Datagram {
    std::uint32_t offset = 0, length = 0;
    asio::ip::udp::endpoint from;
    int opened = -1;  // index into `results`, when the receiver opened it
    // From a TURN server (index into routes->servers): either a packet
    // unwrapped from ChannelData, `from` being the peer on the relay's far
    // side, or for the server's client (`control`: STUN, or ChannelData on
    // a channel not known here), as it came.
    int server = -1;
    bool control = false;
  };
  std::vector<std::uint8_t> data;
  std::vector<std::uint8_t> plaintext;  // at the same offsets as `data`
  std::vector<Datagram> datagrams;
  std::vector<OpenResult> results;  // by datagram, once the receiver opened some
  std::uint64_t ts = 0;
  std::shared_ptr<const RelayRoutes> routes;  // when any datagram has `server`
};

// The receive keys by connection id, replaced whole by the strand.
struct CidHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view cid) const { return std::hash<std::string_view>{}(cid); }
};
using OpenKeyMap =
    std::unordered_map<std::string, std::shared_ptr<OpenKeys>, CidHash, std::equal_to<>>;

class Receiver {
 public:
  // Small batches, many of them: the strand starts on a batch while the
  // next is being read and opened. Batches of 512 KiB kept it waiting for
  // them, and a gibibyte took 4-8 % longer than with 128 KiB ones. With
  // GRO a batch is two coalesced reads of up to 64 KiB; without, 64
  // datagrams.
  static constexpr std::size_t kBatchBytes = 128 * 1024;
  static constexpr std::size_t kMaxMessages = 64;
  static constexpr std::size_t kBatches = 16;

  // `deliver` runs on the receiving thread with each batch, in order; the
  // batch comes back through giveBack.
  Receiver(std::size_t cidLength, std::function<void(std::unique_ptr<RxBatch>)> deliver);
  ~Receiver() { stop(); }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;

  // `gro`: the socket hands over coalesced datagrams of up to 64 KiB.
  // `helpers` (at most OpenKeys::kLanes - 1) open parts of each batch on
  // threads of their own.
  void start(int fd, bool gro, std::size_t helpers = 0);
  // Ends the thread; bounded, whatever the socket does.
  void stop();
  void giveBack(std::unique_ptr<RxBatch> batch);
  void setKeys(std::shared_ptr<const OpenKeyMap> keys);
  // Which senders are TURN servers, and their channels; null: none.
  void setRoutes(std::shared_ptr<const RelayRoutes> routes);
  // Datagrams from peers dropped as STUN. Any thread.
  std::uint64_t stunDropped() const { return stunDropped_.load(std::memory_order_relaxed); }
  static constexpr std::uint8_t kLastStunFirstByte = 0x03;
  // A STUN message's header: first byte 0x00-0x03, the magic cookie, and a
  // length (a multiple of 4) that is the rest of the datagram.
  static bool isStun(std::span<const std::uint8_t> datagram);

 private:
  void run();
  std::unique_ptr<RxBatch> take();
  bool fill(RxBatch& batch);
  void addDatagram(RxBatch& batch, std::size_t offset, std::size_t length,
                   const asio::ip::udp::endpoint& from, int server);
  // The batch last read is opened by the helpers, and by this thread once it
  // has read the next one; finishing delivers it.
  void startOpening(std::unique_ptr<RxBatch> batch);
  void finishOpening();
  void openShare(std::size_t lane);  // takes groups of datagrams until none are left
  void openPart(RxBatch& batch, const OpenKeyMap& keys, std::size_t begin, std::size_t end,
                std::size_t lane) const;
  void waitReadable();

  int fd_ = -1;
  std::size_t messages_ = kMaxMessages;  // per read, each in a slot of slot_ bytes
  std::size_t slot_ = kBatchBytes / kMaxMessages;
  std::size_t cidLength_;
  std::function<void(std::unique_ptr<RxBatch>)> deliver_;
  int wakeFd_ = -1;
  std::uint64_t lastData_ = 0;  // when datagrams last came (this thread only)
  std::atomic<bool> stopping_ = false;
  std::mutex mutex_;
  std::condition_variable returned_;
  std::vector<std::unique_ptr<RxBatch>> free_;
  std::atomic<std::size_t> freeCount_ = 0;  // free_.size(), to wait on awake
  std::shared_ptr<const OpenKeyMap> keys_;
  std::shared_ptr<const RelayRoutes> routes_;
  std::atomic<std::uint64_t> stunDropped_ = 0;
  std::atomic<bool> hasRoutes_ = false;           // the fast path reads no lock without
  std::vector<std::unique_ptr<Worker>> helpers_;  // each opens in a lane of its own
  static constexpr std::size_t kOpenGroup = 4;
  std::unique_ptr<RxBatch> opening_;
  std::shared_ptr<const OpenKeyMap> openingKeys_;
  std::atomic<std::size_t> nextToOpen_ = 0;  // the next datagram of opening_ not yet taken
  std::atomic<std::size_t> helpersOpening_ = 0;
  std::thread thread_;
};

}  // namespace peernet::detail
