#pragma once

#include <VeskKit/Bytes.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vesk {

// The content of a pairing link: whom to contact, the one-time secret that
// proves the redeemer saw the link, and a label to show. Its text form is
//   vesk://pair?v=<version>&n=<nodeId>&s=<z-base-32 secret>&l=<label>
// with every value percent-encoded, so that any label survives.
class PairingCode {
 public:
  static constexpr std::string_view scheme = "vesk";
  static constexpr std::size_t secretByteCount = 10;
  // How long a pairing offer stays valid after it was made.
  static constexpr std::chrono::seconds lifetime{900};

  // Memberwise; no validation.
  PairingCode(std::int64_t version, std::string nodeId, Bytes secret, std::string label)
      : version_(version),
        nodeId_(std::move(nodeId)),
        secret_(std::move(secret)),
        label_(std::move(label)) {}

  // Parses a pairing URL. Throws VeskError::pairFailed on any defect: scheme
  // other than "vesk" or host other than "pair" (both case-sensitive), no
  // query, "v" not a decimal 64-bit integer, "n" missing or empty, "s" not
  // z-base-32 of exactly secretByteCount bytes. The first item of a name
  // counts; an item without "=" counts as missing; a missing "l" makes the
  // label the node id.
  static PairingCode fromUrl(std::string_view url);

  // secretByteCount bytes from the secure random source.
  static Bytes generateSecret();

  std::int64_t version() const { return version_; }
  const std::string& nodeId() const { return nodeId_; }
  const Bytes& secret() const { return secret_; }
  const std::string& label() const { return label_; }

  // The link; never fails.
  std::string url() const;

  bool operator==(const PairingCode&) const = default;

 private:
  std::int64_t version_;
  std::string nodeId_;
  Bytes secret_;
  std::string label_;
};

}  // namespace vesk
