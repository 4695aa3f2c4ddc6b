/*
 * Answers whether a transfer's status is final and renders the status as text. description()
 * starts from the name caseName gives and adds the payload in parentheses where the case carries
 * one.
 */
#include <VeskKit/TransferStatus.hpp>

namespace vesk {

bool TransferStatus::isFinished() const {
  switch (kind_) {
    case Kind::completed:
    case Kind::declined:
    case Kind::failed:
    case Kind::cancelled:
      return true;
    case Kind::active:
    case Kind::queued:
    case Kind::offered:
      return false;
  }
  // Reached only if kind_ holds a value outside the enum; leaving out a default lets compilers
  // warn about an unhandled Kind.
  return false;
}

const char* caseName(TransferStatus::Kind kind) {
  switch (kind) {
    case TransferStatus::Kind::active:
      return "active";
    case TransferStatus::Kind::completed:
      return "completed";
    case TransferStatus::Kind::declined:
      return "declined";
    case TransferStatus::Kind::failed:
      return "failed";
    case TransferStatus::Kind::queued:
      return "queued";
    case TransferStatus::Kind::offered:
      return "offered";
    case TransferStatus::Kind::cancelled:
      return "cancelled";
  }
  return "unknown";
}

std::string TransferStatus::description() const {
  std::string out = caseName(kind_);
  switch (kind_) {
    case Kind::active:
      return out + "(" + std::to_string(bytesTransferred_) + ")";
    case Kind::completed:
      // Without a location the result is plain "completed", not "completed()".
      return url_ ? out + "(" + url_->string() + ")" : out;
    case Kind::declined:
    case Kind::failed:
      return out + "(" + reason_ + ")";
    default:
      return out;
  }
}

}  // namespace vesk
