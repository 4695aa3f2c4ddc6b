/*
 * Derives the time left from rate, bytes done and offer size, while active.
 */
#include <VeskKit/Transfer.hpp>

namespace vesk {

std::optional<double> Transfer::remaining() const {
  if (status_.kind() != TransferStatus::Kind::active) return std::nullopt;
  return rate_.remaining(status_.bytesTransferred(), offer_.size);
}

}  // namespace vesk
