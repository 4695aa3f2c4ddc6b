#pragma once

#include <VeskKit/TransferDirection.hpp>
#include <VeskKit/TransferOffer.hpp>
#include <VeskKit/TransferRate.hpp>
#include <VeskKit/TransferStatus.hpp>
#include <VeskKit/Uuid.hpp>
#include <chrono>
#include <optional>
#include <string>

namespace vesk {

// What the host sees of one transfer, in either direction. A plain value,
// identified by its offer's transfer id. The offer, direction and peer are
// fixed at creation; status, start time and rate are updated by the
// transfer engine.
class Transfer {
 public:
  using WallTime = std::chrono::system_clock::time_point;

  // The rate always starts empty.
  Transfer(TransferOffer offer, TransferDirection direction, std::string peerNodeId,
           TransferStatus status, WallTime startedAt)
      : offer_(std::move(offer)),
        direction_(direction),
        peerNodeId_(std::move(peerNodeId)),
        status_(std::move(status)),
        startedAt_(startedAt) {}

  const Uuid& id() const { return offer_.transferId; }
  const TransferOffer& offer() const { return offer_; }
  TransferDirection direction() const { return direction_; }
  const std::string& peerNodeId() const { return peerNodeId_; }

  const TransferStatus& status() const { return status_; }
  void setStatus(TransferStatus status) { status_ = std::move(status); }
  // When the record was made; for a queued send, when it was queued.
  WallTime startedAt() const { return startedAt_; }
  void setStartedAt(WallTime startedAt) { startedAt_ = startedAt; }
  const TransferRate& rate() const { return rate_; }
  TransferRate& rate() { return rate_; }
  void setRate(TransferRate rate) { rate_ = rate; }

  // Seconds left while active with a positive rate, else absent.
  std::optional<double> remaining() const;

  bool operator==(const Transfer&) const = default;

 private:
  TransferOffer offer_;
  TransferDirection direction_;
  std::string peerNodeId_;
  TransferStatus status_;
  WallTime startedAt_;
  TransferRate rate_;
};

}  // namespace vesk
