#pragma once

#include <cstddef>
#include <exception>
#include <functional>
#include <string_view>

namespace vesk {

// Why an offerer refused a pairing request. Raised by PairingSession::redeem
// and formed by the control plane; only the offerer's log shows it (as the
// case name), the joiner learns nothing but the rejection.
class PairingRefusal : public std::exception {
 public:
  enum class Kind {
    noOffer,      // none was made, or its secret was already used
    expired,      // the offer's time has passed
    wrongSecret,  // the secret does not match
    rateLimited,  // the peer sent too many requests
  };

  explicit PairingRefusal(Kind kind) : kind_(kind) {}
  static PairingRefusal noOffer() { return PairingRefusal(Kind::noOffer); }
  static PairingRefusal expired() { return PairingRefusal(Kind::expired); }
  static PairingRefusal wrongSecret() { return PairingRefusal(Kind::wrongSecret); }
  static PairingRefusal rateLimited() { return PairingRefusal(Kind::rateLimited); }

  Kind kind() const { return kind_; }
  // The case name: "noOffer", "expired", "wrongSecret", "rateLimited".
  const char* what() const noexcept override;

  bool operator==(const PairingRefusal& other) const { return kind_ == other.kind_; }

 private:
  Kind kind_;
};

}  // namespace vesk

template <>
struct std::hash<vesk::PairingRefusal> {
  std::size_t operator()(const vesk::PairingRefusal& refusal) const noexcept {
    return std::hash<int>()(static_cast<int>(refusal.kind()));
  }
};
