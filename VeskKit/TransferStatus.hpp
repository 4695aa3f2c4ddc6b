#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace vesk {

// Where a transfer stands, with its outcome. A plain value; equal when the
// case and its payload are equal (file locations compared as paths, absent
// equal to absent). It has no serialized form.
class TransferStatus {
 public:
  enum class Kind { active, completed, declined, failed, queued, offered, cancelled };

  // Bytes are moving; `bytesTransferred` counts what the receiver holds so
  // far, a resumed part included.
  static TransferStatus active(std::int64_t bytesTransferred) {
    return TransferStatus(Kind::active, bytesTransferred, std::nullopt, {});
  }
  // The file arrived and was verified; `url` is where a received file lies,
  // absent on the sending side.
  static TransferStatus completed(std::optional<std::filesystem::path> url = std::nullopt) {
    return TransferStatus(Kind::completed, 0, std::move(url), {});
  }
  static TransferStatus declined(std::string reason) {
    return TransferStatus(Kind::declined, 0, std::nullopt, std::move(reason));
  }
  static TransferStatus failed(std::string reason) {
    return TransferStatus(Kind::failed, 0, std::nullopt, std::move(reason));
  }
  static TransferStatus queued() { return TransferStatus(Kind::queued, 0, std::nullopt, {}); }
  static TransferStatus offered() { return TransferStatus(Kind::offered, 0, std::nullopt, {}); }
  static TransferStatus cancelled() { return TransferStatus(Kind::cancelled, 0, std::nullopt, {}); }

  Kind kind() const { return kind_; }
  // True for completed, declined, failed and cancelled: the outcome is known.
  bool isFinished() const;

  // The payloads; each is 0, absent or empty for the cases that lack it.
  std::int64_t bytesTransferred() const { return bytesTransferred_; }
  const std::optional<std::filesystem::path>& url() const { return url_; }
  const std::string& reason() const { return reason_; }

  bool operator==(const TransferStatus&) const = default;

  // "active(1024)", "completed(/path)", "declined(too_large)", "queued"...:
  // for logs and test output.
  std::string description() const;

 private:
  TransferStatus(Kind kind, std::int64_t bytes, std::optional<std::filesystem::path> url,
                 std::string reason)
      : kind_(kind), bytesTransferred_(bytes), url_(std::move(url)), reason_(std::move(reason)) {}

  Kind kind_;
  std::int64_t bytesTransferred_;
  std::optional<std::filesystem::path> url_;
  std::string reason_;
};

const char* caseName(TransferStatus::Kind kind);

}  // namespace vesk
