#pragma once

#include <VeskKit/DeclineReason.hpp>
#include <optional>
#include <string>

namespace vesk {

// The receive policy's answer to one offer. Equal when the case and, for
// decline, the reason are equal.
class ReceiveDecision {
 public:
  enum class Kind { decline, declineSilently, autoAccept, prompt };

  // Refuse and tell the sender why.
  static ReceiveDecision decline(DeclineReason reason) { return {Kind::decline, reason}; }
  // The sender is no paired contact: refuse without a record or a prompt.
  static ReceiveDecision declineSilently() { return {Kind::declineSilently, std::nullopt}; }
  static ReceiveDecision autoAccept() { return {Kind::autoAccept, std::nullopt}; }
  // Put the offer to the user.
  static ReceiveDecision prompt() { return {Kind::prompt, std::nullopt}; }

  Kind kind() const { return kind_; }
  // Present exactly for decline.
  std::optional<DeclineReason> reason() const { return reason_; }

  bool operator==(const ReceiveDecision&) const = default;

  // "decline(no_space)", "autoAccept"...: for logs and test output.
  std::string description() const;

 private:
  ReceiveDecision(Kind kind, std::optional<DeclineReason> reason) : kind_(kind), reason_(reason) {}

  Kind kind_;
  std::optional<DeclineReason> reason_;
};

}  // namespace vesk
