#pragma once

#include <VeskKit/Time.hpp>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>

namespace vesk {

// A peer device that this device has paired with, identified by its node id.
// A plain value; two contacts are equal when all five fields are.
class Contact {
 public:
  Contact(std::string nodeId, std::string label, std::optional<std::string> owner,
          WallTime pairedAt, std::optional<std::int64_t> autoAcceptBytes)
      : nodeId_(std::move(nodeId)),
        label_(std::move(label)),
        owner_(std::move(owner)),
        pairedAt_(pairedAt),
        autoAcceptBytes_(autoAcceptBytes) {}

  // The identity of the contact in lists.
  const std::string& id() const { return nodeId_; }
  const std::string& nodeId() const { return nodeId_; }
  // The peer device's own label, as it introduced itself.
  const std::string& label() const { return label_; }
  // Given name of the person who owns the peer device, as the peer sent it.
  const std::optional<std::string>& owner() const { return owner_; }
  WallTime pairedAt() const { return pairedAt_; }
  // Size limit for accepting offers without asking; absent means the
  // receive policy's default applies.
  std::optional<std::int64_t> autoAcceptBytes() const { return autoAcceptBytes_; }

  void setLabel(std::string label) { label_ = std::move(label); }
  void setOwner(std::optional<std::string> owner) { owner_ = std::move(owner); }
  void setAutoAcceptBytes(std::optional<std::int64_t> bytes) { autoAcceptBytes_ = bytes; }

  bool operator==(const Contact&) const = default;

  // The contact object of the contacts file (see ContactsFile): keys
  // "autoAcceptBytes" and "owner" only when present. fromJson() takes a
  // missing or null optional as absent, ignores unknown keys and raises a
  // nlohmann::json::exception for anything else it cannot take.
  nlohmann::json toJson() const;
  static Contact fromJson(const nlohmann::json& object);

 private:
  std::string nodeId_;
  std::string label_;
  std::optional<std::string> owner_;
  WallTime pairedAt_;
  std::optional<std::int64_t> autoAcceptBytes_;
};

}  // namespace vesk
