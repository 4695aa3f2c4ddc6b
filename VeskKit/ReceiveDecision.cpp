/*
 * Renders a decision as text, adding the reason's raw value in parentheses for decline alone.
 */
#include <VeskKit/ReceiveDecision.hpp>

namespace vesk {

std::string ReceiveDecision::description() const {
  switch (kind_) {
    case Kind::decline:
      return "decline(" + std::string(reason_ ? rawValue(*reason_) : "") + ")";
    case Kind::declineSilently:
      return "declineSilently";
    case Kind::autoAccept:
      return "autoAccept";
    case Kind::prompt:
      return "prompt";
  }
  return "unknown";
}

}  // namespace vesk
